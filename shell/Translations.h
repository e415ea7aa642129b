#pragma once

#include <QLocale>

class QTranslator;

namespace corvessa {

/// Installs Qt's own translations for the locale: the texts Qt draws itself, such as the buttons of message boxes and
/// the context menus of edit boxes, which the program's Chinese texts would otherwise sit beside in English. They are
/// read from Qt's translations folder (Debian's qt6-translations-l10n). Returns the installed translator, owned by
/// the application, or nullptr when there is none for the locale.
QTranslator* installQtTranslations(const QLocale& locale = QLocale());

} // namespace corvessa
