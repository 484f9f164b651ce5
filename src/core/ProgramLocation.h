// Where the program keeps its files. A portable copy keeps them beside its
// binary; an installed copy keeps them in the user's data directory and reads
// the shipped language files from the installation. Chosen once, any thread reads.
#pragma once
#include <QString>

namespace qp {

// What the choice depends on, gathered from the file system and the environment.
struct ProgramSurroundings {
    QString executableDir;          // directory of the running binary
    bool executableDirWritable = true;
    bool languageDirBeside = false; // executableDir/lang exists
    QString installedDataDir;       // the installation's data directory for this binary
    bool installedDataPresent = false;  // installedDataDir/lang exists
    QString dataHome;               // $XDG_DATA_HOME, or ~/.local/share
};

struct ProgramLocation {
    QString programDir;   // Configuracion, queue/, quickPost.log; ends with "/"
    QString languageDir;  // lang/*.ini; ends with "/"
    bool installed = false;
};

// An installed copy: the binary's directory cannot be written, or the binary has
// no lang/ beside it while the installation's data directory exists (root running
// an installed binary must not fill the system's bin directory).
ProgramLocation LocateProgram(const ProgramSurroundings &surroundings);
ProgramSurroundings CurrentSurroundings();

// Where the language files are read from (ProgramDir() + "lang/" unless installed).
QString LanguageFilesDir();
// The command line's --program-dir: every file there; its lang/ when it has one,
// otherwise the shipped language files.
void UseProgramDir(const QString &dir);
// The directory given with --program-dir, or empty (for the autostart entry).
QString CommandLineProgramDir();

} // namespace qp
