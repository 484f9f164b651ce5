// The DATA capture of one message: a read-write, seekable device that keeps a
// small message in memory and moves to a QTemporaryFile in the system's
// temporary directory once it outgrows kInMemoryLimit, so memory does not grow
// with the message. Used only on its connection's thread.
#pragma once
#include <QByteArray>
#include <QIODevice>
#include <QTemporaryFile>
#include <memory>

namespace qp {

class MessageCapture : public QIODevice {
public:
    // Small mail (the common case) then costs no file creation and removal.
    static constexpr qint64 kInMemoryLimit = 64 * 1024;

    explicit MessageCapture(qint64 inMemoryLimit = kInMemoryLimit);
    ~MessageCapture() override;

    bool isSequential() const override { return false; }
    qint64 size() const override;
    bool seek(qint64 position) override;
    bool inTemporaryFile() const { return m_file != nullptr; }
    QString temporaryFileName() const;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    bool moveToFile();

    qint64 m_limit;
    QByteArray m_memory;
    std::unique_ptr<QTemporaryFile> m_file;
};

// An open capture, or nullptr when none can be made.
std::unique_ptr<QIODevice> OpenMessageCapture();

} // namespace qp
