// Rewriting a file the user owns (the settings file, the log) without changing
// what the file is: through a symbolic link the user made (SafeFile.h) to its
// target, with its mode and owner kept, durably (temporary file, fsync,
// rename) where the directory allows it and in place where only the file is
// writable. A file that is read-only, or unreadable so that its other
// contents cannot be kept, or a link planted by someone else, is never replaced.
#pragma once
#include <QByteArray>
#include <QString>

namespace qp {

// Whether path (followed through links) may be rewritten: missing (and its
// directory writable), or both readable and writable. A file without any
// write permission bit counts as read-only even for the superuser.
bool CanRewriteFile(const QString &path);
// Replaces the contents of path by bytes; false (and *error, naming the path)
// when it cannot, in which case the file is as it was.
bool RewriteFile(const QString &path, const QByteArray &bytes, QString *error = nullptr);

} // namespace qp
