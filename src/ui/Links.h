// The ways out of the program: the home page, a mail to the author, the help and
// FAQ pages, the log file and the updater. UI thread; every address and program
// goes through the desktop port, so what would be opened can be seen.
#pragma once
#include <QString>

namespace qp {

QString HomePageAddress();
QString AuthorMailAddress();
// The page of the given language, with every "ñ" written as "%F1".
QString HelpPageAddress(const QString &language);
QString FaqPageAddress(const QString &language);
// The updater's download, the file the "No tienes el Novastep" box names; opened in the
// browser, never fetched here.
QString UpdaterPageAddress();
// The updater's one argument: version, program path, data file and program file,
// separated by single double quotes.
QString UpdaterArgument(const QString &programPath);
// The updater beside the program ("Novastep").
QString UpdaterPath();

// Opens a web or mail address with the desktop's handler; a failure is shown.
void OpenInBrowser(const QString &address);
// Opens a file with the program the desktop associates with its type; failures are ignored.
void RunProgram(const QString &file);
// Starts the updater with its argument, or explains how to get it and opens its page.
void LaunchUpdater();

} // namespace qp
