#pragma once

#include <QComboBox>
#include <QHash>
#include <QStringList>
#include <QTreeWidget>

namespace corvessa {

/// The root paths of the mounted volumes that are directories, sorted, "/" always among them. These stand for the
/// drives of the drive chooser.
QStringList mountedVolumeRoots();

/// The volume of `roots` that holds the absolute `path`: the longest root that is the path or one of its ancestors.
QString volumeRootOf(const QString& path, const QStringList& roots);

/// `directory` with a "/" added when it does not end in one.
QString withSeparator(const QString& directory);

/// The drive chooser: one entry per volume root. It raises `activated` only when the operator picks an entry.
class DriveComboBox final : public QComboBox {
    Q_OBJECT
public:
    explicit DriveComboBox(QWidget* parent = nullptr);

    /// Replaces the entries by these volume roots.
    void setVolumes(const QStringList& roots);
    /// The volume root of the chosen entry.
    QString drive() const;
    /// Chooses the entry of this volume root (adding it when missing) without raising `activated`.
    void setDrive(const QString& root);
};

/// The directory tree of one volume. It shows directories only, lists a directory's children when it is first
/// expanded, and keeps a current directory; names keep their case. Changing the current directory, by the operator
/// choosing a folder or by setDirectory, also makes it the process's working directory.
class DirectoryOutline final : public QTreeWidget {
    Q_OBJECT
public:
    explicit DirectoryOutline(QWidget* parent = nullptr);

    /// The volume roots the tree can show (see mountedVolumeRoots).
    void setVolumes(const QStringList& roots);

    /// The volume root shown.
    QString drive() const { return drive_; }
    /// The current directory: absolute, without a trailing "/" except for "/" itself.
    QString directory() const { return directory_; }

    /// Shows the volume at `root` with its root node expanded and moves to the directory last current on it (its
    /// root the first time). Throws IoError, changing nothing, when the volume cannot be opened.
    void setDrive(const QString& root);

    /// Makes `path` the current directory and the process's working directory, showing its volume and its node
    /// (ancestors expanded, node selected). Throws IoError, changing nothing, when it is not an accessible directory.
    void setDirectory(const QString& path);

    /// The root node of the volume shown.
    QTreeWidgetItem* rootNode() const { return topLevelItem(0); }
    /// The child of `parent` whose text is `name`, listing the children of `parent` first; null when there is none.
    QTreeWidgetItem* childNamed(QTreeWidgetItem* parent, const QString& name);

signals:
    /// The current directory has changed.
    void directoryChanged();

private:
    void showVolume(const QString& root);
    void listChildren(QTreeWidgetItem* item);
    QTreeWidgetItem* nodeFor(const QString& path);
    void chooseItem(QTreeWidgetItem* item);
    static QString pathOf(const QTreeWidgetItem* item);

    QStringList volumes_;
    QString drive_;
    QString directory_;
    QHash<QString, QString> lastDirectory_;
    bool selecting_ = false;
};

} // namespace corvessa
