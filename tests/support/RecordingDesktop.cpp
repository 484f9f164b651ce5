// Recording fake of the desktop port.
#include "RecordingDesktop.h"

namespace qp::test {

// Installs this recorder as the desktop port with SetDesktop(this), and the destructor clears it
// with SetDesktop(nullptr), so the recorder must outlive every call made to the port during the
// test.
RecordingDesktop::RecordingDesktop() { SetDesktop(this); }
RecordingDesktop::~RecordingDesktop() { SetDesktop(nullptr); }

void RecordingDesktop::appendLogLine(const QString &viewLine)
{
    // Every recorder and reader takes m_lock, so calls from delivery threads can interleave with a
    // test reading the lists.
    QMutexLocker l(&m_lock);
    m_view << viewLine;
}
void RecordingDesktop::setStatusLine(const QString &text)
{
    QMutexLocker l(&m_lock);
    m_status << text;
}
void RecordingDesktop::markBusy()
{
    QMutexLocker l(&m_lock);
    ++m_busy;
}
void RecordingDesktop::markIdle()
{
    QMutexLocker l(&m_lock);
    ++m_idle;
}
void RecordingDesktop::errorBeep()
{
    QMutexLocker l(&m_lock);
    ++m_beeps;
}
void RecordingDesktop::messageBox(const QString &caption, const QString &text, Icon icon)
{
    QMutexLocker l(&m_lock);
    m_boxes << Box{caption, text, icon};
}

// The box is recorded and the probe copied under the lock, and the probe then runs outside it, so
// a probe may call boxes() or other locking members without deadlocking on the non-recursive
// mutex.
void RecordingDesktop::messageBoxNow(const QString &caption, const QString &text, Icon icon)
{
    // waited is set only here, which tells these boxes apart from messageBox ones in boxes().
    const Box box{caption, text, icon, true};
    std::function<void(const Box &)> probe;
    {
        QMutexLocker l(&m_lock);
        m_boxes << box;
        probe = m_probe;
    }
    if (probe)
        probe(box);
}
bool RecordingDesktop::openUrl(const QUrl &url)
{
    QMutexLocker l(&m_lock);
    // Stored percent-encoded, so tests compare the exact FullyEncoded form.
    m_opened << url.toString(QUrl::FullyEncoded);
    // Returns true unless setOpenUrlResult(false) was called.
    return m_openUrlResult;
}
bool RecordingDesktop::startProgram(const QString &program, const QString &argument)
{
    QMutexLocker l(&m_lock);
    m_opened << program + u'|' + argument;
    return m_startProgramResult;
}
QStringList RecordingDesktop::opened() const
{
    QMutexLocker l(&m_lock);
    return m_opened;
}
void RecordingDesktop::setOpenUrlResult(bool ok)
{
    QMutexLocker l(&m_lock);
    m_openUrlResult = ok;
}
void RecordingDesktop::setStartProgramResult(bool ok)
{
    QMutexLocker l(&m_lock);
    m_startProgramResult = ok;
}
void RecordingDesktop::onWaitedBox(std::function<void(const Box &)> probe)
{
    QMutexLocker l(&m_lock);
    m_probe = std::move(probe);
}

QStringList RecordingDesktop::logTexts() const
{
    QMutexLocker l(&m_lock);
    QStringList texts;
    for (const QString &line : m_view)
        texts << line.mid(9);
    return texts;
}
QStringList RecordingDesktop::viewLines() const
{
    QMutexLocker l(&m_lock);
    return m_view;
}
QStringList RecordingDesktop::statusLines() const
{
    QMutexLocker l(&m_lock);
    return m_status;
}
QList<RecordingDesktop::Box> RecordingDesktop::boxes() const
{
    QMutexLocker l(&m_lock);
    return m_boxes;
}
int RecordingDesktop::busyCount() const
{
    QMutexLocker l(&m_lock);
    return m_busy;
}
int RecordingDesktop::idleCount() const
{
    QMutexLocker l(&m_lock);
    return m_idle;
}
int RecordingDesktop::beepCount() const
{
    QMutexLocker l(&m_lock);
    return m_beeps;
}
// Clears the records only: the configured results and the probe stay as they were.
void RecordingDesktop::clear()
{
    QMutexLocker l(&m_lock);
    m_view.clear();
    m_status.clear();
    m_boxes.clear();
    m_busy = m_idle = m_beeps = 0;
    m_opened.clear();
}

} // namespace qp::test
