// The main window: the close rules, the tray actions through the tray object's
// signals, the menus' enabling rules, the links, and the end of the session.
// Offscreen; a tray is declared present unless a case says otherwise.
#include "RecordingDesktop.h"
#include "core/IniFile.h"
#include "core/Options.h"
#include "core/RunState.h"
#include "i18n/Translate.h"
#include "queue/Dispatcher.h"
#include "ui/EnvelopeIcon.h"
#include "ui/Links.h"
#include "ui/MainWindow.h"
#include "ui/QtDesktop.h"
#include "ui/WindowPlacement.h"
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QtTest>
#include <thread>

using namespace qp;
using test::RecordingDesktop;

// Each case runs in a new temporary program directory, in Spanish, with delivery slots and a
// recording desktop. cleanup releases the slots and clears the hold and waiting counters.
class MainWindowTest : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<RecordingDesktop> m_desktop;

    // qFatal stops the whole run when an action is missing, rather than letting a renamed action
    // turn into a null dereference.
    static QAction *action(MainWindow &w, const char *name)
    {
        auto *a = w.findChild<QAction *>(QLatin1String(name));
        if (!a)
            qFatal("no action %s", name);
        return a;
    }
    static QSystemTrayIcon *tray(MainWindow &w) { return w.findChild<QSystemTrayIcon *>(QStringLiteral("trayIcon")); }
    // Sets the throttle hold under the counters' lock, which is what closeRules uses to make a
    // close be refused.
    static void setHold(bool hold)
    {
        QMutexLocker locker(&Counters().lock);
        Counters().ThrottleHold = hold;
    }
    static void setWaiting(int n)
    {
        QMutexLocker locker(&Counters().lock);
        Counters().WaitingCount = n;
    }
    // The settings dialog opened from the window and left with Cancel as soon as it is up.
    static void openAndCancelSettings(MainWindow &window)
    {
        // The timer fires every 10 ms and rejects whatever dialog is the active modal widget,
        // however late it appears. It stops when closer goes out of scope on return.
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [] {
            if (auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
                dialog->reject();
        });
        closer.start(10);
        window.OpenSettings();
    }
    static QByteArray fileBytes(const QString &path)
    {
        QFile f(path);
        // A missing file reads as "<missing>", so it can never compare equal to an empty file.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

private Q_SLOTS:
    void init()
    {
        // A new directory per case means the existence of the settings file reflects only this
        // case. closeRules relies on that.
        m_dir = std::make_unique<QTemporaryDir>();
        SetProgramDir(m_dir->path());
        ResetRunState();
        TOpciones o;
        // The Spanish language makes the captions compare with the Spanish strings used in the
        // cases.
        o.Language = QStringLiteral("Español");
        SetOptions(o);
        CreateDeliverySlots(o.MaxThreads);
        m_desktop = std::make_unique<RecordingDesktop>();
    }
    void cleanup()
    {
        m_desktop.reset();
        ReleaseDeliverySlots();
        // The hold and waiting counts set by a case are cleared so that they cannot affect the
        // next one.
        setHold(false);
        setWaiting(0);
    }

    // Calls from other threads reach the window in call order, a burst of log
    // lines as one append; of many status lines the newest shows.
    void desktopCallsKeepTheirOrder()
    {
        MainWindow window;
        window.show();
        QtDesktop desktop(&window);
        // The worker makes 300 log calls and 300 status calls from another thread. It marks the
        // window busy at i = 0, 100 and 200, then idle.
        std::thread worker([&desktop] {
            for (int i = 0; i < 300; ++i) {
                desktop.appendLogLine(QStringLiteral("line %1").arg(i));
                desktop.setStatusLine(QStringLiteral("status %1").arg(i));
                if (i % 100 == 0)
                    desktop.markBusy();
            }
            desktop.markIdle();
        });
        worker.join();
        auto *txt = window.findChild<QPlainTextEdit *>(QStringLiteral("txt"));
        QStringList expected;
        for (int i = 0; i < 300; ++i)
            expected << QStringLiteral("line %1").arg(i);
        // QTRY_COMPARE keeps the event loop running until the queued calls have been delivered.
        // The lines must then appear in order and whole.
        QTRY_COMPARE(txt->toPlainText().split(u'\n'), expected);
        QCOMPARE(window.findChild<QLabel *>(QStringLiteral("estado"))->text(), QStringLiteral("status 299"));
    }

    // A box is as wide as its caption, which the title bar then shows whole.
    void boxesAreWideEnoughForTheirCaption()
    {
        MainWindow window;
        window.show();
        QtDesktop desktop(&window);
        const QString caption = QStringLiteral("Prueba del servidor de envío");
        desktop.messageBox(caption, QStringLiteral("OK"), Desktop::Icon::Information);
        QMessageBox *box = nullptr;
        QTRY_VERIFY((box = window.findChild<QMessageBox *>()) && box->isVisible());
        QFont bold = QApplication::font();
        bold.setBold(true);
        // The box must be more than 100 px wider than the caption set in a bold font.
        QVERIFY(box->width() > QFontMetrics(bold).horizontalAdvance(caption) + 100);
        QCOMPARE(box->windowTitle(), caption);
        box->close();
    }

    void closeRules_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("closeToTray");
        QTest::addColumn<bool>("hold");
        QTest::addColumn<bool>("tray");
        QTest::addColumn<bool>("ended");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<bool>("trayShown");
        // The columns are: how the close is asked for, the CloseToTray option, the throttle hold,
        // whether a tray exists, whether the program ended (the settings file was written),
        // whether the window stays shown, and whether the tray icon shows.
        QTest::newRow("close ends") << "close" << false << false << true << true << false << false;
        QTest::newRow("close to the tray") << "close" << true << false << true << false << false << true;
        QTest::newRow("Esc to the tray") << "esc" << true << false << true << false << false << true;
        QTest::newRow("Esc ends") << "esc" << false << false << true << true << false << false;
        QTest::newRow("Salir beats the tray") << "salir" << true << false << true << true << false << false;
        QTest::newRow("throttle refuses close") << "close" << false << true << true << false << true << false;
        QTest::newRow("throttle refuses Salir") << "salir" << true << true << true << false << true << false;
        // With no tray, going to the tray becomes minimizing: the window stays visible but
        // minimized, and nothing ends.
        QTest::newRow("no tray: minimized, reachable") << "close" << true << false << false << false << true << false;
    }
    void closeRules()
    {
        QFETCH(QString, how);
        QFETCH(bool, closeToTray);
        QFETCH(bool, hold);
        QFETCH(bool, tray);
        QFETCH(bool, ended);
        QFETCH(bool, visible);
        QFETCH(bool, trayShown);
        UpdateOptions([&](TOpciones &o) { o.CloseToTray = closeToTray; });
        setHold(hold);
        MainWindow window(tray);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        if (how == QLatin1String("esc"))
            QTest::keyClick(window.findChild<QPlainTextEdit *>(QStringLiteral("txt")), Qt::Key_Escape);
        else if (how == QLatin1String("salir"))
            action(window, "ppSalir")->trigger();
        else
            window.close();
        // Lets deferred close handling run before the results are read.
        QCoreApplication::processEvents();
        // The orderly end writes the window state; nothing else does.
        QCOMPARE(QFile::exists(SettingsPath()), ended);
        if (!ended) {
            // When a tray exists, a visible window must be shown and not minimized. Without a tray
            // the expectation is false, which matches the minimized window.
            QCOMPARE(window.isVisible() && !window.isMinimized(), visible && tray);
            QCOMPARE(window.isTrayIconShown(), trayShown);
        }
        if (how == QLatin1String("salir") && hold)  // hidden, no icon: the throttle refused the close
            QVERIFY(!window.isTrayIconShown());
    }

    // The idle close ticks at once (period 0 here); a window whose title holds the
    // text, our own included, holds it back, case counting.
    void idleCloseWaitsForTheCancelWindow_data()
    {
        QTest::addColumn<QString>("cancelText");
        QTest::addColumn<bool>("ended");
        // The window title contains "usa el" exactly. The upper-case text does not hold the close
        // back, because the match counts case.
        QTest::newRow("own caption holds it back") << "usa el" << false;
        QTest::newRow("other case does not") << "USA EL" << true;
        QTest::newRow("empty text is found nowhere") << "" << true;
    }
    void idleCloseWaitsForTheCancelWindow()
    {
        QFETCH(QString, cancelText);
        QFETCH(bool, ended);
        UpdateOptions([&](TOpciones &o) {
            o.CloseWhenIdle = true;
            o.CancelClose = true;
            o.CancelCloseText = cancelText;
            // CloseToTray is on, yet the idle close must still end the program rather than hide
            // it.
            o.CloseToTray = true;  // the idle close ends the program all the same
        });
        MainWindow window(true);
        window.setWindowTitle(QStringLiteral("Corvid Mail usa el quickPost de Zephyrwerk"));
        window.show();
        window.MarkIdle();
        // Several rounds of events give the idle timer and the deferred close time to fire.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        QCOMPARE(QFile::exists(SettingsPath()), ended);
        QCOMPARE(window.isVisible(), !ended);
    }

    void trayActions()
    {
        UpdateOptions([](TOpciones &o) { o.CloseToTray = true; });
        MainWindow window(true);
        window.show();
        window.close();
        QVERIFY(window.isTrayIconShown());
        QVERIFY(!window.isVisible());
        // A middle click removes the icon and leaves the window hidden.
        Q_EMIT tray(window)->activated(QSystemTrayIcon::MiddleClick);
        QVERIFY(!window.isTrayIconShown());
        QVERIFY(!window.isVisible());
        // The next close puts the window back in the tray, and a single click (Trigger) restores
        // it.
        window.close();
        Q_EMIT tray(window)->activated(QSystemTrayIcon::Trigger);
        QVERIFY(!window.isTrayIconShown());
        QVERIFY(window.isVisible());
        window.close();
        // The tray menu's open entry restores the window and removes the icon.
        action(window, "ppAbrir")->trigger();
        QVERIFY(window.isVisible());
        QVERIFY(!window.isTrayIconShown());
        QCOMPARE(tray(window)->toolTip(), QStringLiteral("Corvid Soft usa quickPsot"));
        QCOMPARE(tray(window)->contextMenu(), window.findChild<QMenu *>(QStringLiteral("PopupTray")));
    }

    void aboutBoxNamesTheVersionAndQt()
    {
        MainWindow window(true);
        window.show();
        action(window, "mnuAcercade")->trigger();
        auto *box = window.findChild<QMessageBox *>(QStringLiteral("aboutBox"));
        QVERIFY(box);
        QCOMPARE(box->windowTitle(), QStringLiteral("Acerca de..."));
        // The second line holds its two blanks only; the version rides with the credit.
        QVERIFY2(box->text().startsWith(QStringLiteral("  quickPost Server         \n  \n\n  quickPost 0.9.77c, ")),
                 qPrintable(box->text()));
        // The version is read from the Qt library that is running, not from the headers.
        QVERIFY(box->text().endsWith(QStringLiteral("\n  Qt Version: ") + QString::fromLatin1(qVersion())));
        box->close();
    }

    void textMenuEnabling()
    {
        MainWindow window(true);
        auto *txt = window.findChild<QPlainTextEdit *>(QStringLiteral("txt"));
        // The state is a string of three flags: copy, select all and clear, each "1" when enabled.
        // prepareTextMenu recomputes them before each read.
        const auto state = [&] {
            window.prepareTextMenu();
            return QString::number(action(window, "mnuCopiar")->isEnabled())
                + QString::number(action(window, "mnuSeleccionarTodo")->isEnabled())
                + QString::number(action(window, "mnuLimpiar")->isEnabled());
        };
        QCOMPARE(state(), QStringLiteral("000"));
        window.appendLogLine(QStringLiteral("10:00:00 una línea"));
        // A line of text enables select all and clear. Copy still needs a selection.
        QCOMPARE(state(), QStringLiteral("011"));
        txt->selectAll();
        QCOMPARE(state(), QStringLiteral("111"));
        action(window, "mnuLimpiar")->trigger();
        QCOMPARE(state(), QStringLiteral("000"));
    }

    // The view keeps the newest MaxLinesView lines (lines of a multi-line text
    // counted one by one) and no undo history, so its memory stays flat.
    void logViewKeepsTheNewestLines()
    {
        UpdateOptions([](TOpciones &o) { o.MaxLinesView = 100; });
        MainWindow window(true);
        window.ApplyMainTexts();  // as the start-up does
        auto *txt = window.findChild<QPlainTextEdit *>(QStringLiteral("txt"));
        QVERIFY(!txt->isUndoRedoEnabled());
        for (int i = 0; i < 240; i += 2)
            window.appendLogLine(QStringLiteral("line %1\r\nline %2").arg(i).arg(i + 1));
        QStringList expected;
        for (int i = 140; i < 240; ++i)
            expected << QStringLiteral("line %1").arg(i);
        QCOMPARE(txt->toPlainText().split(u'\n'), expected);
        QCOMPARE(txt->blockCount(), 100);
        // The default limit is 5000 lines.
        QCOMPARE(TOpciones().MaxLinesView, 5000);
    }

    void mainMenuEntriesAreInPlaceAndEnabled()
    {
        MainWindow window(true);
        window.ApplyMainTexts();
        auto *menu = window.findChild<QMenu *>(QStringLiteral("PopupMnu"));
        QStringList captions;
        for (QAction *a : menu->actions()) {
            captions << (a->isSeparator() ? QStringLiteral("-") : a->text());
            // Every entry is enabled except the language entry, which depends on the lang
            // directory (see the next case).
            QVERIFY2(a->isEnabled() || a->objectName() == QLatin1String("mnuLanguage"), qPrintable(a->text()));
        }
        QCOMPARE(captions, QStringList({"&Language", "-", "Actualizar con &Novastep", "-", "&Ir a la web de quickPost",
                                        "Enviar un &correo al autor", "-", "&Ver fichero de log", "C&ola de correo", "-",
                                        "A&yuda",
                                        "&Preguntas típicas (FAQ)", "&Acerca de..."}));
    }

    void languageMenuOffersEveryFileAndTheWayBack()
    {
        MainWindow window(true);
        window.BuildLanguageMenu();
        // With no lang directory there is nothing to offer, so the entry is disabled.
        QVERIFY(!action(window, "mnuLanguage")->isEnabled());  // no lang directory

        const QString source = qEnvironmentVariable("QP_SOURCE_DIR") + QStringLiteral("/lang/");
        QDir().mkpath(m_dir->filePath(QStringLiteral("lang")));
        // English is copied under a lower-case file name, yet the entry must read "English".
        QVERIFY(QFile::copy(source + QStringLiteral("English.ini"), m_dir->filePath(QStringLiteral("lang/english.ini"))));
        QVERIFY(QFile::copy(source + QStringLiteral("Español.ini"), m_dir->filePath(QStringLiteral("lang/Español.ini"))));
        window.BuildLanguageMenu();
        QVERIFY(action(window, "mnuLanguage")->isEnabled());
        auto *menu = window.findChild<QMenu *>(QStringLiteral("mnuLanguageMenu"));
        const auto checked = [&] {
            QStringList names;
            for (QAction *a : menu->actions())
                names << a->text() + (a->isChecked() ? QStringLiteral("*") : QString());
            names.sort();
            return names;
        };
        QCOMPARE(checked(), QStringList({"English", "Español*"}));
        const auto entry = [&](const QString &name) {
            for (QAction *a : menu->actions())
                if (a->text() == name)
                    return a;
            return static_cast<QAction *>(nullptr);
        };
        // An accelerator mark added to the caption must not stop the entry from being found and
        // chosen.
        entry(QStringLiteral("English"))->setText(QStringLiteral("&English"));  // an inserted accelerator mark
        entry(QStringLiteral("&English"))->trigger();
        QCOMPARE(CurrentLanguage(), QStringLiteral("English"));
        // Choosing English translates the window straight away: the button caption changes to the
        // English one.
        QCOMPARE(window.findChild<QPushButton *>(QStringLiteral("btnConfiguracion"))->text(), QStringLiteral("&Settings"));
        entry(QStringLiteral("Español"))->trigger();
        QCOMPARE(CurrentLanguage(), QStringLiteral("Español"));
        QCOMPARE(window.findChild<QPushButton *>(QStringLiteral("btnConfiguracion"))->text(), QStringLiteral("&Configuración"));
        // The edited caption stays as it is, and the check mark moves back to Español.
        QCOMPARE(checked(), QStringList({"&English", "Español*"}));

        // In the order of their names, not of the directory.
        for (const char *name : {"Zulu.ini", "Ñandú.ini"}) {
            QFile f(m_dir->filePath(QStringLiteral("lang/") + QString::fromUtf8(name)));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        window.BuildLanguageMenu();
        QStringList order;
        for (QAction *a : menu->actions())
            order << a->text();
        QCOMPARE(order, QStringList({"English", "Español", "Ñandú", "Zulu"}));
    }

    // The menu's enabling follows the view: F9 clears a log that filled after the
    // menu was last opened on an empty view.
    void f9ClearsTheLogWhateverTheMenuSawLast()
    {
        MainWindow window(true);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        auto *txt = window.findChild<QPlainTextEdit *>(QStringLiteral("txt"));
        txt->setFocus();
        // Opening the menu on the empty view disables clear. The line appended next must still be
        // clearable with F9.
        window.prepareTextMenu();  // opened on the empty view
        window.appendLogLine(QStringLiteral("10:00:00 una línea"));
        QTest::keyClick(txt, Qt::Key_F9);
        QVERIFY(txt->document()->isEmpty());
    }

    // Back from the tray the newest line shows from its start, time stamp first.
    void restoringFromTheTrayShowsTheTimeStamps()
    {
        UpdateOptions([](TOpciones &o) { o.CloseToTray = true; });
        MainWindow window(true);
        window.resize(400, 200);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Forty lines of more than 300 characters in a 400×200 window make both scroll bars
        // needed.
        for (int i = 0; i < 40; ++i)
            window.appendLogLine(QStringLiteral("10:00:%1 ").arg(i, 2, 10, QLatin1Char('0')) + QString(300, u'x'));
        window.close();
        QVERIFY(window.isTrayIconShown());
        window.ShowFromTray();
        auto *txt = window.findChild<QPlainTextEdit *>(QStringLiteral("txt"));
        // After restoring, the view is scrolled fully left, so the time stamp shows, and fully
        // down, so the newest line shows.
        QCOMPARE(txt->horizontalScrollBar()->value(), 0);
        QCOMPARE(txt->verticalScrollBar()->value(), txt->verticalScrollBar()->maximum());
        // A maximum above zero keeps the scroll check from passing on a view that cannot scroll.
        QVERIFY(txt->verticalScrollBar()->maximum() > 0);
    }

    // Every frame is drawn at 16, 32 and 48 px and at any larger size, and the frames differ.
    void iconFramesAtEverySize()
    {
        QList<QImage> frames;
        for (int frame = 0; frame < 4; ++frame) {
            const QIcon icon = EnvelopeIcon(frame);
            const QList<QSize> sizes = icon.availableSizes();
            for (const int side : {16, 32, 48})
                QVERIFY(sizes.contains(QSize(side, side)));
            const QImage big = icon.pixmap(QSize(256, 256)).toImage();
            QCOMPARE(big.size(), QSize(256, 256));
            // The pixel at the centre must be opaque, so the large size is really drawn and not a
            // small frame padded with transparency.
            QVERIFY(qAlpha(big.pixel(128, 128)) == 255);  // drawn, not an empty corner of a small one
            frames << icon.pixmap(QSize(48, 48)).toImage();
        }
        for (int frame = 1; frame < 4; ++frame)
            QVERIFY(frames[frame] != frames[0] && frames[frame] != frames[frame % 3 + 1]);
        MainWindow window(true);
        QVERIFY(window.windowIcon().availableSizes().contains(QSize(48, 48)));
    }

    void placementKeepsTheTitleBarOnAScreen_data()
    {
        QTest::addColumn<QRect>("saved");
        QTest::addColumn<QPoint>("placed");
        // Two screens side by side; the second is shorter.
        QTest::newRow("on the first screen") << QRect(100, 100, 600, 300) << QPoint(100, 100);
        QTest::newRow("on the second screen") << QRect(1500, 50, 600, 300) << QPoint(1500, 50);
        QTest::newRow("across both") << QRect(1100, 50, 600, 300) << QPoint(1100, 50);
        QTest::newRow("a corner showing only") << QRect(-550, -272, 600, 300) << QPoint(0, 0);
        QTest::newRow("right of every screen") << QRect(5000, 100, 600, 300) << QPoint(2320, 100);
        QTest::newRow("below the short screen") << QRect(1500, 900, 600, 300) << QPoint(1500, 468);
        QTest::newRow("larger than the screen") << QRect(-3000, -3000, 4000, 3000) << QPoint(0, 0);
    }
    void placementKeepsTheTitleBarOnAScreen()
    {
        QFETCH(QRect, saved);
        QFETCH(QPoint, placed);
        // The screens span x from 0 to 2920. A window to the right moves to 2920 - 600 = 2320.
        // Below the second screen, which is 768 high, it moves to 768 - 300 = 468. The offscreen
        // cases are pulled back to (0, 0).
        QCOMPARE(PlaceOnScreens(saved, {QRect(0, 0, 1280, 1024), QRect(1280, 0, 1640, 768)}), placed);
    }

    // Qt's own buttons speak the chosen language.
    void qtTextsFollowTheLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("cancel");
        QTest::newRow("Español") << "Español" << "Cancelar";
        QTest::newRow("Deutsch") << "Deutsch" << "Abbrechen";
        QTest::newRow("Français") << "Français" << "Annuler";
        QTest::newRow("Italiano") << "Italiano" << "Annulla";
        QTest::newRow("Português") << "Português" << "Cancelar";
        QTest::newRow("English") << "English" << "Cancel";
    }
    void qtTextsFollowTheLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QString, cancel);
        const QString source = qEnvironmentVariable("QP_SOURCE_DIR") + QStringLiteral("/lang/");
        QDir().mkpath(m_dir->filePath(QStringLiteral("lang")));
        // The language file is copied from the source tree named by QP_SOURCE_DIR before the
        // language is chosen.
        QVERIFY(QFile::copy(source + language + ".ini", m_dir->filePath("lang/" + language + ".ini")));
        UpdateOptions([&](TOpciones &o) { o.Language = language; });
        MainWindow window(true);
        window.ApplyMainTexts();
        QMessageBox box(QMessageBox::Question, QString(), QString(), QMessageBox::Ok | QMessageBox::Cancel);
        // The '&' is removed because the accelerator position differs from one translation to
        // another.
        QCOMPARE(box.button(QMessageBox::Cancel)->text().remove(u'&'), cancel);
    }

    void settingsClosedClearSlotsNeedResetOnlyWhenNothingWaits_data()
    {
        QTest::addColumn<int>("waiting");
        QTest::newRow("nothing waiting") << 0;
        QTest::newRow("mail waiting") << 1;
    }
    void settingsClosedClearSlotsNeedResetOnlyWhenNothingWaits()
    {
        QFETCH(int, waiting);
        setWaiting(waiting);
        {
            QMutexLocker locker(&Counters().lock);
            Counters().SlotsNeedReset = true;
        }
        MainWindow window(true);
        openAndCancelSettings(window);
        QMutexLocker locker(&Counters().lock);
        // Closing the settings dialog clears the reset flag only when no mail is waiting.
        QCOMPARE(Counters().SlotsNeedReset, waiting != 0);
    }

    // Deferred files rest until their next attempt: like the status line, the idle
    // close after the settings dialog and the update entry count only the others.
    void deferredMailDoesNotKeepTheProgramRunning_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("waiting");
        QTest::addColumn<int>("deferred");
        QTest::addColumn<bool>("ended");
        // The waiting count includes deferred files. With 1 waiting and 1 deferred, nothing is in
        // flight and the program ends. With 2 waiting and 1 deferred, one file is in flight and
        // the program stays.
        QTest::newRow("idle close, one deferred") << "idle" << 1 << 1 << true;
        QTest::newRow("idle close, one in flight") << "idle" << 2 << 1 << false;
        QTest::newRow("update, one deferred") << "update" << 1 << 1 << true;
        QTest::newRow("update, one in flight") << "update" << 2 << 1 << false;
    }
    void deferredMailDoesNotKeepTheProgramRunning()
    {
        QFETCH(QString, how);
        QFETCH(int, waiting);
        QFETCH(int, deferred);
        QFETCH(bool, ended);
        UpdateOptions([](TOpciones &o) {
            o.CloseWhenIdle = true;
            o.SecondsForIdle = 0;  // the idle close ticks at once
            o.CancelClose = false;
        });
        {
            QMutexLocker locker(&Counters().lock);
            Counters().WaitingCount = waiting;
            Counters().DeferredCount = deferred;
        }
        MainWindow window(true);
        window.show();
        if (how == QLatin1String("idle"))
            openAndCancelSettings(window);
        else
            action(window, "mnuUpdate")->trigger();
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        QCOMPARE(window.isVisible(), !ended);
    }

    void linksOpenWhatTheyName()
    {
        MainWindow window(true);
        action(window, "mnuAyuda")->trigger();
        action(window, "mnuFAQ")->trigger();
        action(window, "mnuWeb")->trigger();
        action(window, "mnuMail")->trigger();
        // The current directory is changed, so the log address must come from the program
        // directory and not from the current directory.
        QDir::setCurrent(QDir::tempPath());
        action(window, "mnuLogFile")->trigger();
        action(window, "ppLog")->trigger();
        // The log is opened as a fully encoded file URL. Both log entries must give the same
        // address.
        const QString log = QUrl::fromLocalFile(m_dir->filePath(QStringLiteral("quickPost.log"))).toString(QUrl::FullyEncoded);
        QCOMPARE(m_desktop->opened(),
                 QStringList({HomePageAddress() + "zephyrwerk/quickPost/help/Espa%F1ol.html",
                              HomePageAddress() + "zephyrwerk/quickPost/faq/Espa%F1ol.html", HomePageAddress(),
                              AuthorMailAddress(), log, log}));
        QVERIFY(m_desktop->boxes().isEmpty());

        m_desktop->clear();
        m_desktop->setOpenUrlResult(false);
        action(window, "mnuWeb")->trigger();
        QCOMPARE(m_desktop->boxes().size(), 1);
        // When the browser cannot be opened, exactly one box appears, with either of the two
        // Spanish error texts.
        QVERIFY(m_desktop->boxes()[0].text == QStringLiteral("No puedo encontrar el navegador")
                || m_desktop->boxes()[0].text == QStringLiteral("Error al abrir el navegador!"));
    }

    void updaterArgumentIsOneTextOfFourFields()
    {
        // Without the updater the browser gets the file the box names, not its folder.
        QCOMPARE(UpdaterPageAddress(), HomePageAddress() + "zephyrwerk/Novastep/Novastep.exe");
        // The argument is four fields joined by double quotes: the version, the program path, the
        // address of the data file, and the address of the program.
        QCOMPARE(UpdaterArgument(QStringLiteral("/opt/qp/quickPost")),
                 QStringLiteral("0.9.77c\"/opt/qp/quickPost\"") + HomePageAddress()
                     + "zephyrwerk/quickPost/quickPost.dat\"" + HomePageAddress() + "zephyrwerk/quickPost/quickPost.exe");
    }

    void updateEntry_data()
    {
        QTest::addColumn<int>("waiting");
        QTest::addColumn<bool>("updaterPresent");
        QTest::newRow("mail waiting: nothing") << 1 << true;
        QTest::newRow("no updater: its page") << 0 << false;
        QTest::newRow("updater started") << 0 << true;
    }
    void updateEntry()
    {
        QFETCH(int, waiting);
        QFETCH(bool, updaterPresent);
        // The settings file starts with CloseToTray on, so the case can show that the update's
        // ending does not change it.
        IniFile(SettingsPath()).writeBool(QStringLiteral("Configuration"), QStringLiteral("CloseToTray"), true);
        UpdateOptions([](TOpciones &o) { o.CloseToTray = true; });
        if (updaterPresent) {
            QFile updater(UpdaterPath());
            QVERIFY(updater.open(QIODevice::WriteOnly));
            // The updater is a one-line shell script with the owner allowed to run it, so it
            // counts as present.
            updater.write("#!/bin/sh\n");
            updater.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        setWaiting(waiting);
        MainWindow window(true);
        window.show();
        action(window, "mnuUpdate")->trigger();
        // While mail is waiting, the update entry does nothing: nothing is opened, the window
        // stays, and the option is unchanged.
        if (waiting) {
            QVERIFY(m_desktop->opened().isEmpty());
            QVERIFY(window.isVisible());
            QVERIFY(CurrentOptions()->CloseToTray);
            return;
        }
        if (updaterPresent) {
            // The recording desktop logs a started program as its path and argument joined by '|'.
            QCOMPARE(m_desktop->opened(), QStringList(UpdaterPath() + u'|' + UpdaterArgument(QCoreApplication::applicationFilePath())));
        } else {
            QCOMPARE(m_desktop->boxes().size(), 1);
            QCOMPARE(m_desktop->boxes()[0].text.left(22), QStringLiteral("No tienes el Novastep!"));
            QCOMPARE(m_desktop->opened(), QStringList(UpdaterPageAddress()));
        }
        // The program ends instead of going to the tray; the file keeps CloseToTray on.
        QVERIFY(!window.isVisible());
        QVERIFY(!window.isTrayIconShown());
        QVERIFY(IniFile(SettingsPath()).readBool(QStringLiteral("Configuration"), QStringLiteral("CloseToTray"), false));
        // A written Width shows that the orderly end saved the window state.
        QVERIFY(IniFile(SettingsPath()).value(QStringLiteral("Configuration"), QStringLiteral("Width")));
    }

    void endOfSessionSavesNothing_data()
    {
        QTest::addColumn<bool>("closeToTray");
        QTest::newRow("close to the tray") << true;
        QTest::newRow("plain") << false;
    }
    void endOfSessionSavesNothing()
    {
        QFETCH(bool, closeToTray);
        // The queue directory exists before the session ends, so the case can check that it is
        // left in place.
        QDir().mkpath(m_dir->filePath(QStringLiteral("queue")));
        QFile settings(SettingsPath());
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write("[Configuration]\r\nWidth=600\r\n");
        settings.close();
        UpdateOptions([&](TOpciones &o) { o.CloseToTray = closeToTray; });
        MainWindow window(true);
        window.show();
        // With CloseToTray on, these checks hide the window to the tray. Without it, the window
        // stays visible.
        window.queryEndSession();  // the checks of the close request, without closing
        QCOMPARE(window.isVisible(), !closeToTray);
        QCOMPARE(window.isTrayIconShown(), closeToTray);
        // The session manager's "die" arrives as a quit the program did not start.
        QEvent quit(QEvent::Quit);
        // The quit event is sent straight to the application, as the session manager would deliver
        // it, which sets ExitRequested.
        QCoreApplication::sendEvent(qApp, &quit);
        QVERIFY(window.ExitRequested);
        QVERIFY(window.close());
        // The settings file keeps its exact bytes, so nothing was saved at the end of the session.
        QCOMPARE(fileBytes(SettingsPath()), QByteArray("[Configuration]\r\nWidth=600\r\n"));
        QVERIFY(QDir(m_dir->filePath(QStringLiteral("queue"))).exists());  // not removed: no orderly end
    }

    void geometryIsTheOuterNormalBounds()
    {
        MainWindow window(true);
        TOpciones o;
        o.Width = 600;
        o.Height = 300;
        o.Left = 50;
        o.Top = 60;
        o.HasLeft = o.HasTop = true;
        SetOptions(o);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.move(50, 60);
        window.resize(600, 300);
        // Closing while minimized must still save the normal bounds. The values saved are the
        // outer frame, including the title bar.
        window.showMinimized();
        QCoreApplication::processEvents();
        window.close();  // orderly end while minimized
        IniFile ini(SettingsPath());
        const auto read = [&](const char *key) { return ini.readInteger(QStringLiteral("Configuration"), QLatin1String(key), -1); };
        QCOMPARE(read("Left"), window.frameGeometry().left());
        QCOMPARE(read("Top"), window.frameGeometry().top());
        QCOMPARE(read("Width"), window.frameGeometry().width());
        QCOMPARE(read("Height"), window.frameGeometry().height());
    }
};

// The window cases need widgets, so the full application is created.
QTEST_MAIN(MainWindowTest)
#include "tst_main_window.moc"
