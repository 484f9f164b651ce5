// A desktop port for tests: records every call, thread-safe, never blocks.
// Installs itself on construction and restores the silent desktop on destruction.
#pragma once
#include "core/Desktop.h"
#include <QMutex>
#include <QStringList>
#include <functional>

namespace qp::test {

class RecordingDesktop final : public Desktop {
public:
    struct Box {
        QString caption, text;
        Icon icon;
        bool waited = false;  // shown by messageBoxNow
    };
    RecordingDesktop();
    ~RecordingDesktop() override;

    void appendLogLine(const QString &viewLine) override;
    void setStatusLine(const QString &text) override;
    void markBusy() override;
    void markIdle() override;
    void errorBeep() override;
    void messageBox(const QString &caption, const QString &text, Icon icon) override;
    void messageBoxNow(const QString &caption, const QString &text, Icon icon) override;
    bool openUrl(const QUrl &url) override;
    bool startProgram(const QString &program, const QString &argument) override;

    // What would have been opened or started, in order ("program|argument" for programs).
    QStringList opened() const;
    void setOpenUrlResult(bool ok);
    void setStartProgramResult(bool ok);
    // Runs on each waited box, while it would be on screen (UI thread).
    void onWaitedBox(std::function<void(const Box &)> probe);

    // Log texts without their "hh:nn:ss " view stamp.
    QStringList logTexts() const;
    QStringList viewLines() const;
    QStringList statusLines() const;
    QList<Box> boxes() const;
    int busyCount() const;
    int idleCount() const;
    int beepCount() const;
    void clear();

private:
    mutable QMutex m_lock;
    QStringList m_view, m_status;
    QList<Box> m_boxes;
    int m_busy = 0, m_idle = 0, m_beeps = 0;
    QStringList m_opened;
    bool m_openUrlResult = true, m_startProgramResult = true;
    std::function<void(const Box &)> m_probe;
};

} // namespace qp::test
