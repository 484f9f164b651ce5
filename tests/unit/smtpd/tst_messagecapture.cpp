// The DATA capture device: the same bytes whether in memory or moved to its
// temporary file, seeking and appending as the spooler does, and the file's removal.
#include "smtpd/MessageCapture.h"
#include <QTemporaryDir>
#include <QtTest>

using namespace qp;

// Each test writes through the device as a stream and checks size, position and the bytes read
// back.
class MessageCaptureTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sameBytesAcrossTheLimit_data()
    {
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<int>("lines");
        QTest::newRow("stays in memory") << qint64(1 << 20) << 100;
        QTest::newRow("moves to a file mid-way") << qint64(1000) << 100;
        QTest::newRow("file from the first byte") << qint64(0) << 10;
    }

    void sameBytesAcrossTheLimit()
    {
        QFETCH(qint64, limit);
        QFETCH(int, lines);
        MessageCapture capture(limit);
        // Unbuffered, so reads and writes go straight to the device with no QIODevice buffer in
        // between.
        QVERIFY(capture.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
        QByteArray expected;
        for (int i = 0; i < lines; ++i) {
            const QByteArray line = "line " + QByteArray::number(i) + "\r\n";
            QCOMPARE(capture.write(line), qint64(line.size()));
            expected += line;
        }
        // A temporary file is used exactly when the total exceeds the limit; with a limit of 0,
        // ten lines of 8 bytes (80 bytes) go to a file.
        QCOMPARE(capture.inTemporaryFile(), expected.size() > limit);
        QCOMPARE(capture.size(), qint64(expected.size()));
        QCOMPARE(capture.pos(), qint64(expected.size()));
        // The spooler's way: append at the end, then read everything from the start.
        QVERIFY(capture.seek(capture.size()));
        QCOMPARE(capture.write(".\n\r", 3), qint64(3));
        QVERIFY(capture.seek(0));
        QByteArray read;
        // 77 bytes matches no line length, so reads cross line ends.
        char chunk[77];
        for (qint64 got; (got = capture.read(chunk, sizeof chunk)) > 0;)
            read.append(chunk, got);
        QCOMPARE(read, expected + ".\n\r");
        QVERIFY(capture.seek(5));
        QCOMPARE(capture.read(4), QByteArray("0\r\nl"));
    }

    void temporaryFileRemovedWithTheCapture()
    {
        QTemporaryDir dir;
        const QByteArray old = qgetenv("TMPDIR");
        // TMPDIR is redirected so the file is created under dir; the old value is restored at the
        // end.
        qputenv("TMPDIR", dir.path().toLocal8Bit());
        QString name;
        {
            auto capture = OpenMessageCapture();
            QVERIFY(capture);
            // One byte past the in-memory limit forces the move to a file.
            capture->write(QByteArray(MessageCapture::kInMemoryLimit + 1, 'x'));
            // OpenMessageCapture returns a QIODevice pointer; the cast reaches the MessageCapture
            // to read the file name.
            name = static_cast<MessageCapture *>(capture.get())->temporaryFileName();
            QVERIFY(name.startsWith(dir.path()));
            QVERIFY(QFile::exists(name));
        }
        // The capture was destroyed at the end of the block, which removes its file.
        QVERIFY(!QFile::exists(name));
        QVERIFY(QDir(dir.path()).isEmpty());
        qputenv("TMPDIR", old);
    }

    void fileThatCannotBeCreatedFailsTheWrite()
    {
        // A temporary "directory" that is a regular file: nothing can be created in it.
        QTemporaryFile notADirectory;
        QVERIFY(notADirectory.open());
        const QByteArray old = qgetenv("TMPDIR");
        qputenv("TMPDIR", notADirectory.fileName().toLocal8Bit());
        MessageCapture capture(10);
        QVERIFY(capture.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
        // 5 bytes stay under the limit of 10 and need no file; the next write passes the limit,
        // cannot create the file, and returns -1.
        QCOMPARE(capture.write("short"), qint64(5));
        QCOMPARE(capture.write("past the limit"), qint64(-1));
        qputenv("TMPDIR", old);
    }
};

QTEST_GUILESS_MAIN(MessageCaptureTest)
#include "tst_messagecapture.moc"
