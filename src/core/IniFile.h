// INI files as the settings and language files use them: sections and keys
// without regard to case, trimmed values with one pair of quotes removed, at
// most 2047 characters, Windows-1252 with CR LF. Writes change their keys and
// keep every other line byte for byte, in one rewrite of the file.
// Every access to any IniFile is serialized under one process-wide lock.
#pragma once
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

namespace qp {

// The longest value a read gives; the rest of a longer one is cut off.
inline constexpr qsizetype kMaxIniValueLength = 2047;

// Integer rules of the settings file: decimal with optional sign; "0x"/"0X"
// (text longer than two characters) or "$" prefix means hexadecimal.
std::optional<int> ParseIniInteger(const QString &value);

class IniFile {
public:
    explicit IniFile(QString path);
    const QString &path() const { return m_path; }

    // Missing file, section or key gives std::nullopt; *readable tells whether
    // the file itself could be read.
    std::optional<QString> value(const QString &section, const QString &key, bool *readable = nullptr) const;
    QString readString(const QString &section, const QString &key, const QString &def = {}) const;
    int readInteger(const QString &section, const QString &key, int def) const;
    bool readBool(const QString &section, const QString &key, bool def) const;
    // Keys of a section with their values, in file order.
    std::vector<std::pair<QString, QString>> readSection(const QString &section) const;
    // The section names in file order, each name once (as first written).
    QStringList sectionNames() const;

    // Each returns false and sets *error to a message naming the file when the
    // file cannot be written.
    bool writeString(const QString &section, const QString &key, const QString &value,
                     QString *error = nullptr);
    bool writeInteger(const QString &section, const QString &key, int value, QString *error = nullptr);
    bool writeBool(const QString &section, const QString &key, bool value, QString *error = nullptr);
    bool deleteKey(const QString &section, const QString &key, QString *error = nullptr);

private:
    QString m_path;
};

// Several changes to one file made in a single rewrite at commit(), in the
// order given. The file keeps its identity (see RewriteFile).
class IniEdit {
public:
    explicit IniEdit(QString path);
    void writeString(const QString &section, const QString &key, const QString &value);
    void writeInteger(const QString &section, const QString &key, int value);
    void writeBool(const QString &section, const QString &key, bool value);
    void deleteKey(const QString &section, const QString &key);
    // Removes every section of that name with all its lines.
    void deleteSection(const QString &section);
    // False, with *error naming the file, when a change is invalid or the
    // file cannot be written; then nothing is written.
    bool commit(QString *error = nullptr);

private:
    struct Change {
        QString section, key, value;
        bool remove;
        bool wholeSection = false;
    };
    QString m_path;
    std::vector<Change> m_changes;
    bool m_invalid = false;
};

} // namespace qp
