#pragma once

#include <QLabel>
#include <QMouseEvent>

namespace corvessa {

/// A label that can be clicked, like a link: it raises `clicked` when the left button is released over it.
class ClickLabel final : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        QLabel::mouseReleaseEvent(event);
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            emit clicked();
    }
};

} // namespace corvessa
