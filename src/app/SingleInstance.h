// One running instance per user session: a lock file and a local socket (user
// access only) in the user's runtime directory. A second start asks the first
// to show its window and ends. Lives on the UI thread.
#pragma once
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <memory>

namespace qp {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    SingleInstance();
    ~SingleInstance() override;
    // True when another instance holds the lock; it has then been asked to show
    // itself. Creates no file in that case. Runs before the application object exists.
    bool IsAnotherInstanceRunning();
    // The running instance's process id, once IsAnotherInstanceRunning answered true; 0 when unknown.
    qint64 runningInstancePid() const { return m_runningPid; }
    // Once the application object exists: take "show" requests of later starts.
    void listenForShowRequests();

Q_SIGNALS:
    void showRequested();

private:
    void askToShow() const;
    QString m_lockPath;
    QString m_socketPath;
    qint64 m_runningPid = 0;
    std::unique_ptr<QLockFile> m_lock;
    std::unique_ptr<QLocalServer> m_server;
};

} // namespace qp
