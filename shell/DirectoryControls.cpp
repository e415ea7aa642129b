/*
 * Keeps a directory tree and a drive chooser in step with the process's working directory.
 * mountedVolumeRoots gathers the volume roots, and volumeRootOf picks the root that holds a given
 * path. DirectoryOutline builds one volume's tree lazily: each node carries its absolute path in
 * PathRole and, once read, a ListedRole flag, so a directory is read from disk only when it is
 * first expanded or walked through. setDrive and chooseItem both change directory through
 * setDirectory, and the selecting_ flag keeps the tree's own selection changes from coming back
 * through chooseItem. lastDirectory_ remembers the last directory on each volume so setDrive can
 * return there.
 */
#include "shell/DirectoryControls.h"

#include "core/Errors.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

#include <filesystem>
#include <string>
#include <system_error>

namespace corvessa {
namespace {

// Item data roles: PathRole holds a node's absolute path, and ListedRole marks a node whose
// children have already been read.
constexpr int PathRole = Qt::UserRole;
constexpr int ListedRole = Qt::UserRole + 1;

// toStdString yields UTF-8 bytes, which become the filesystem path.
std::filesystem::path fileSystemPath(const QString& path) {
    return std::filesystem::path(path.toStdString());
}

/// The same path without a trailing "/" (except "/" itself), with "." and ".." resolved.
QString normalDirectory(const QString& path) {
    // absolutePath resolves a relative path against the working directory, then cleanPath drops a
    // trailing "/" and resolves "." and "..", so "/home/a/../b/" gives "/home/b".
    return QDir::cleanPath(QDir(path).absolutePath());
}

} // namespace

QStringList mountedVolumeRoots() {
    // Starting with "/" keeps it in the list even when no mounted volume reports it, and the
    // contains check drops a root reported twice.
    QStringList roots{QStringLiteral("/")};
    for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
        const QString root = normalDirectory(volume.rootPath());
        // A volume whose root is not an existing directory is left out.
        if (volume.isValid() && QFileInfo(root).isDir() && !roots.contains(root))
            roots.append(root);
    }
    // "/" sorts before every other absolute path, so it comes first.
    roots.sort();
    return roots;
}

QString volumeRootOf(const QString& path, const QStringList& roots) {
    // The fallback is "/", which holds every absolute path.
    QString best = QStringLiteral("/");
    for (const QString& root : roots) {
        // A root holds the path when it equals the path or the path continues past it with "/", so
        // "/mnt/a" does not hold "/mnt/ab". The longest holding root wins: for "/mnt/usb/x" with
        // the roots "/" and "/mnt/usb", the result is "/mnt/usb".
        const bool holds = path == root || root == QLatin1String("/") || path.startsWith(root + u'/');
        if (holds && root.size() > best.size())
            best = root;
    }
    return best;
}

QString withSeparator(const QString& directory) {
    return directory.endsWith(u'/') ? directory : directory + u'/';
}

DriveComboBox::DriveComboBox(QWidget* parent) : QComboBox(parent) {}

void DriveComboBox::setVolumes(const QStringList& roots) {
    // clear() and addItems would leave the first entry chosen, so the previous choice is chosen
    // again, and setDrive adds it back when the new roots lack it.
    const QString chosen = drive();
    clear();
    addItems(roots);
    if (!chosen.isEmpty())
        setDrive(chosen);
}

QString DriveComboBox::drive() const {
    return currentText();
}

void DriveComboBox::setDrive(const QString& root) {
    // Choosing by index from code does not raise activated, which only the operator's pick does.
    int index = findText(root, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0) {
        addItem(root);
        index = count() - 1;
    }
    setCurrentIndex(index);
}

DirectoryOutline::DirectoryOutline(QWidget* parent) : QTreeWidget(parent) {
    setHeaderHidden(true);
    setColumnCount(1);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setVolumes(mountedVolumeRoots());
    connect(this, &QTreeWidget::itemExpanded, this, &DirectoryOutline::listChildren);
    // Selection changes made inside setDirectory and inside chooseItem's recovery set selecting_,
    // so only the operator's choices reach chooseItem.
    connect(this, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* current) {
        if (!selecting_ && current)
            chooseItem(current);
    });
}

void DirectoryOutline::setVolumes(const QStringList& roots) {
    volumes_ = roots;
}

QString DirectoryOutline::pathOf(const QTreeWidgetItem* item) {
    return item->data(0, PathRole).toString();
}

void DirectoryOutline::showVolume(const QString& root) {
    // When the same volume is already shown, the tree is kept with its listed and expanded nodes.
    if (root == drive_ && rootNode())
        return;
    clear();
    // The new root node shows an expander before its children are read.
    auto* node = new QTreeWidgetItem(this, QStringList{root});
    node->setData(0, PathRole, root);
    node->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    drive_ = root;
}

void DirectoryOutline::listChildren(QTreeWidgetItem* item) {
    // Each node is read from disk once. Nodes that childNamed adds later for hidden directories
    // are not wiped by a second listing.
    if (item->data(0, ListedRole).toBool())
        return;
    item->setData(0, ListedRole, true);
    const QString parent = pathOf(item);
    // QDir::Hidden is not in the filter, so hidden directories are left out. Names are sorted
    // ignoring case.
    const QStringList names = QDir(parent).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    for (const QString& name : names) {
        auto* child = new QTreeWidgetItem(item, QStringList{name});
        child->setData(0, PathRole, withSeparator(parent) + name);
        child->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    }
    // Once listed, a directory with no subdirectories loses its expander.
    item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

QTreeWidgetItem* DirectoryOutline::childNamed(QTreeWidgetItem* parent, const QString& name) {
    listChildren(parent);
    for (int i = 0; i < parent->childCount(); ++i)
        if (parent->child(i)->text(0) == name)
            return parent->child(i);
    // Hidden directories are not listed, but one can still be current.
    const QString path = withSeparator(pathOf(parent)) + name;
    // An empty name, or a path that is not a directory, gives null and ends nodeFor's walk.
    if (name.isEmpty() || !QFileInfo(path).isDir())
        return nullptr;
    auto* child = new QTreeWidgetItem(parent, QStringList{name});
    child->setData(0, PathRole, path);
    child->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    return child;
}

QTreeWidgetItem* DirectoryOutline::nodeFor(const QString& path) {
    QTreeWidgetItem* node = rootNode();
    // The part of the path after the volume root is split into names and walked from the root
    // node. Each step is expanded so that itemExpanded lists it. With drive "/mnt/usb", the path
    // "/mnt/usb/a/b" walks "a" and then "b".
    const QString rest = path.mid(drive_.size());
    for (const QString& name : rest.split(u'/', Qt::SkipEmptyParts)) {
        node->setExpanded(true);
        node = childNamed(node, name);
        if (!node)
            return nullptr;
    }
    return node;
}

void DirectoryOutline::setDrive(const QString& root) {
    std::error_code error;
    // Opening the root with a directory iterator checks that it can be read before anything
    // changes.
    std::filesystem::directory_iterator probe(fileSystemPath(root), error);
    if (error)
        throw IoError("Cannot open " + root.toStdString() + ": " + error.message());
    if (!volumes_.contains(root))
        volumes_.append(root);
    // The directory last current on this volume, or the volume's root the first time.
    const QString target = lastDirectory_.value(root, root);
    // If the remembered directory fails, the root is used instead. An IoError from the root itself
    // goes to the caller.
    try {
        setDirectory(target);
    } catch (const IoError&) {
        setDirectory(root); // the directory last current there has gone
    }
    rootNode()->setExpanded(true);
}

void DirectoryOutline::setDirectory(const QString& path) {
    const QString directory = normalDirectory(path);
    std::error_code error;
    // The working directory changes first. If that fails, the tree, directory_ and lastDirectory_
    // stay as they were.
    std::filesystem::current_path(fileSystemPath(directory), error);
    if (error)
        throw IoError("Cannot change to directory " + directory.toStdString() + ": " + error.message());
    // Shows the volume that holds the directory; showVolume rebuilds the tree only when the volume
    // differs.
    showVolume(volumeRootOf(directory, volumes_));
    selecting_ = true;
    // When a name on the way cannot be found, nodeFor gives null and the selection is left as it
    // was.
    if (QTreeWidgetItem* node = nodeFor(directory)) {
        setCurrentItem(node);
        scrollToItem(node);
    }
    selecting_ = false;
    // The directory is remembered for this volume, and directoryChanged is raised only when it
    // differs from the previous one.
    lastDirectory_.insert(drive_, directory);
    if (directory != directory_) {
        directory_ = directory;
        emit directoryChanged();
    }
}

void DirectoryOutline::chooseItem(QTreeWidgetItem* item) {
    try {
        setDirectory(pathOf(item));
    } catch (const IoError&) {
        // A folder that cannot be entered is not chosen; the selection goes back to the current directory.
        selecting_ = true;
        // Selecting the old node again under selecting_ keeps the current-item signal from calling
        // chooseItem again.
        if (QTreeWidgetItem* node = nodeFor(directory_))
            setCurrentItem(node);
        selecting_ = false;
    }
}

} // namespace corvessa
