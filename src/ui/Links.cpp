// Links and the updater start. The updater is started only when it is a regular
// executable file that nobody but its owner (this user or root) may change; a
// missing or doubtful updater leads to its page in the browser, and nothing the
// program fetched is ever run.
#include "ui/Links.h"
#include "core/Desktop.h"
#include "core/Options.h"
#include "core/TextHelpers.h"
#include "delivery/ReturnNotice.h"
#include "i18n/Translate.h"
#include <QCoreApplication>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>
#include <unistd.h>

namespace qp {
namespace {

const QString kSite = QStringLiteral("https://zephyrwerk.invalid");

bool isTrustedProgram(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isFile() || !info.isExecutable())
        return false;
    if (info.permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther))
        return false;
    return info.ownerId() == ::getuid() || info.ownerId() == 0;
}

} // namespace

QString HomePageAddress() { return kSite + u'/'; }

QString AuthorMailAddress() { return QStringLiteral("mailto:quickpost@zephyrwerk.invalid"); }

QString HelpPageAddress(const QString &language)
{
    return kSite + QStringLiteral("/zephyrwerk/quickPost/help/") + EscapeEnye(language) + QStringLiteral(".html");
}

QString FaqPageAddress(const QString &language)
{
    return kSite + QStringLiteral("/zephyrwerk/quickPost/faq/") + EscapeEnye(language) + QStringLiteral(".html");
}

QString UpdaterPageAddress() { return kSite + QStringLiteral("/zephyrwerk/Novastep/Novastep.exe"); }

QString UpdaterArgument(const QString &programPath)
{
    const QChar q = u'"';
    return QString::fromLatin1(kVersionText) + q + programPath + q + kSite
        + QStringLiteral("/zephyrwerk/quickPost/quickPost.dat") + q + kSite
        + QStringLiteral("/zephyrwerk/quickPost/quickPost.exe");
}

QString UpdaterPath() { return ProgramDir() + QStringLiteral("Novastep"); }

void OpenInBrowser(const QString &address)
{
    Desktop &desktop = TheDesktop();
    if (desktop.openUrl(QUrl(address, QUrl::TolerantMode)))
        return;
    // Without a desktop opener there is no browser to name; otherwise it failed to start.
    const bool noOpener = QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty();
    desktop.messageBoxNow(Text(texts::Dialogs001), Text(noOpener ? texts::Dialogs003 : texts::Dialogs004),
                          Desktop::Icon::Warning);
}

void RunProgram(const QString &file) { TheDesktop().openUrl(QUrl::fromLocalFile(file)); }

void LaunchUpdater()
{
    const QString updater = UpdaterPath();
    const QString argument = UpdaterArgument(QCoreApplication::applicationFilePath());
    if (isTrustedProgram(updater) && TheDesktop().startProgram(updater, argument))
        return;
    TheDesktop().messageBoxNow(Text(texts::Dialogs001), Text(texts::Dialogs005), Desktop::Icon::Information);
    OpenInBrowser(UpdaterPageAddress());
}

} // namespace qp
