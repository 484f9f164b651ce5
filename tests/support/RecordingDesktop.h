// A desktop port for tests: records every call, thread-safe, never blocks.
// Installs itself on construction and restores the silent desktop on destruction.
#pragma once
#include "core/Desktop.h"
#include <QMutex>
#include <QStringList>

namespace qp::test {

class RecordingDesktop final : public Desktop {
public:
    struct Box {
        QString caption, text;
        Icon icon;
    };
    RecordingDesktop();
    ~RecordingDesktop() override;

    void appendLogLine(const QString &viewLine) override;
    void setStatusLine(const QString &text) override;
    void markBusy() override;
    void markIdle() override;
    void errorBeep() override;
    void messageBox(const QString &caption, const QString &text, Icon icon) override;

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
};

} // namespace qp::test
