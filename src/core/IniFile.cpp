// INI reading and single-key writing. Lines are kept as bytes so that a write
// leaves every other line, and its line end, exactly as it was. A parsed copy
// of each file is kept while the file on disk is unchanged (same inode, size
// and times), so the log's text lookups do not parse the language file anew
// for every line, yet an edit of the file shows at the next lookup.
#include "core/IniFile.h"
#include "core/SafeFile.h"
#include "core/Cp1252.h"
#include "core/RewriteFile.h"
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <sys/stat.h>

namespace qp {
namespace {

QMutex g_fileLock;  // one lock for every INI access, settings and language files alike

struct Line {
    QByteArray text;  // without its line end
    QByteArray end;   // "\r\n", "\n", "\r" or empty (last line without end)
    QString decoded;  // text read as Windows-1252
};

std::vector<Line> splitLines(const QByteArray &bytes)
{
    std::vector<Line> lines;
    qsizetype start = 0;
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = bytes[i];
        if (c != '\r' && c != '\n')
            continue;
        qsizetype endLength = (c == '\r' && i + 1 < n && bytes[i + 1] == '\n') ? 2 : 1;
        lines.push_back({bytes.mid(start, i - start), bytes.mid(i, endLength), {}});
        i += endLength - 1;
        start = i + 1;
    }
    if (start < n)
        lines.push_back({bytes.mid(start), {}, {}});
    for (Line &line : lines)
        line.decoded = fromCp1252(line.text);
    // A UTF-8 byte-order mark is no part of the first line's text; its bytes
    // stay in the file.
    if (!lines.empty() && lines.front().text.startsWith("\xEF\xBB\xBF"))
        lines.front().decoded = fromCp1252(lines.front().text.mid(3));
    return lines;
}

bool isAsciiHexDigit(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}

bool isBlank(QChar c) { return c == u' ' || c == u'\t'; }

QString trimBlanks(const QString &s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    return s.mid(b, e - b);
}

// "[name]" → name; anything else → nullopt.
std::optional<QString> sectionName(const QString &line)
{
    const QString t = trimBlanks(line);
    if (!t.startsWith(u'['))
        return std::nullopt;
    const qsizetype close = t.indexOf(u']');
    if (close < 0)
        return std::nullopt;
    return trimBlanks(t.mid(1, close - 1));
}

// "key = value" → (key, raw value); a line without "=" has no key.
std::optional<std::pair<QString, QString>> keyValue(const QString &line)
{
    const qsizetype eq = line.indexOf(u'=');
    if (eq < 0)
        return std::nullopt;
    return std::make_pair(trimBlanks(line.left(eq)), line.mid(eq + 1));
}

QString cookValue(const QString &raw)
{
    QString v = trimBlanks(raw);
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
        v = v.mid(1, v.size() - 2);
    return v.left(kMaxIniValueLength);
}

struct CachedFile {
    struct stat stamp;
    std::vector<Line> lines;
    // Cooked values by folded "section\0key", for the first section of each
    // name and the first key of each name in it (as findSection and findKey
    // choose); built at the first lookup.
    QHash<QString, QString> values;
    bool indexed = false;
};
QHash<QString, CachedFile> g_cache;  // under g_fileLock

bool sameStamp(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
        && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec
        && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The file as it is now, or nullptr when it is missing or unreadable. Caller holds g_fileLock.
CachedFile *cachedFile(const QString &path)
{
    struct stat stamp {};
    if (::stat(QFile::encodeName(path).constData(), &stamp) != 0) {
        g_cache.remove(path);
        return nullptr;
    }
    auto it = g_cache.find(path);
    if (it != g_cache.end() && sameStamp(it->stamp, stamp))
        return &*it;
    // A link the user did not make, or a FIFO, reads as a missing file.
    const QString target = OwnLinkTarget(path);
    QFile file(target);
    if (target.isEmpty() || !OpenRegularFile(file, QIODevice::ReadOnly)) {
        g_cache.remove(path);
        return nullptr;
    }
    if (g_cache.size() > 16)
        g_cache.clear();
    CachedFile &entry = g_cache[path];
    entry = CachedFile{stamp, splitLines(file.readAll()), {}, false};
    return &entry;
}

// The file's lines (empty for a missing or unreadable file). Caller holds g_fileLock.
const std::vector<Line> &linesOf(const QString &path)
{
    static const std::vector<Line> none;
    const CachedFile *file = cachedFile(path);
    return file ? file->lines : none;
}

QString valueKey(const QString &section, const QString &key)
{
    return section.toCaseFolded() + QChar(0) + key.toCaseFolded();
}

// Index range [first, last) of the lines inside the first section of that name
// (the lines after its header), or nullopt.
struct SectionRange {
    std::size_t header, first, last;
};

std::optional<SectionRange> findSection(const std::vector<Line> &lines, const QString &section)
{
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto name = sectionName(lines[i].decoded);
        if (!name || name->compare(section, Qt::CaseInsensitive) != 0)
            continue;
        std::size_t j = i + 1;
        while (j < lines.size() && !sectionName(lines[j].decoded))
            ++j;
        return SectionRange{i, i + 1, j};
    }
    return std::nullopt;
}

std::optional<std::size_t> findKey(const std::vector<Line> &lines, const SectionRange &range,
                                   const QString &key)
{
    for (std::size_t i = range.first; i < range.last; ++i) {
        const auto kv = keyValue(lines[i].decoded);
        if (kv && kv->first.compare(key, Qt::CaseInsensitive) == 0)
            return i;
    }
    return std::nullopt;
}

void buildIndex(CachedFile &file)
{
    QSet<QString> seenSections;
    bool inFirst = false;
    QString section;
    for (const Line &line : file.lines) {
        if (const auto name = sectionName(line.decoded)) {
            section = name->toCaseFolded();
            inFirst = !seenSections.contains(section);
            seenSections.insert(section);
            continue;
        }
        if (!inFirst)
            continue;
        const auto kv = keyValue(line.decoded);
        if (!kv)
            continue;
        const QString folded = valueKey(section, kv->first);
        if (!file.values.contains(folded))
            file.values.insert(folded, cookValue(kv->second));
    }
    file.indexed = true;
}

QByteArray joinLines(const std::vector<Line> &lines)
{
    QByteArray out;
    for (const Line &l : lines)
        out += l.text + l.end;
    return out;
}

bool breaksStructure(const QString &text)
{
    for (const QChar c : text)
        if (c == u'\r' || c == u'\n' || c == QChar(0))
            return true;
    return false;
}

QString cannotWrite(const QString &path) { return QStringLiteral("Unable to write to %1").arg(path); }

} // namespace

std::optional<int> ParseIniInteger(const QString &value)
{
    const QString v = value;
    bool ok = false;
    qint64 n = 0;
    // Hexadecimal: the prefix, then hexadecimal digits only (no blank, sign or
    // second prefix).
    const auto hexDigits = [](QStringView digits) {
        if (digits.isEmpty())
            return false;
        for (const QChar c : digits)
            if (!isAsciiHexDigit(c))
                return false;
        return true;
    };
    if (v.size() > 2 && (v.startsWith(QLatin1String("0x")) || v.startsWith(QLatin1String("0X")))) {
        if (!hexDigits(QStringView(v).mid(2)))
            return std::nullopt;
        n = v.mid(2).toLongLong(&ok, 16);
    } else if (v.startsWith(u'$')) {
        if (!hexDigits(QStringView(v).mid(1)))
            return std::nullopt;
        n = v.mid(1).toLongLong(&ok, 16);
    } else {
        // Decimal with an optional sign; no blanks, no "+"-less garbage.
        qsizetype i = (v.startsWith(u'-') || v.startsWith(u'+')) ? 1 : 0;
        if (i == v.size())
            return std::nullopt;
        for (qsizetype k = i; k < v.size(); ++k)
            if (!v[k].isDigit() || v[k].unicode() > '9')
                return std::nullopt;
        n = v.toLongLong(&ok, 10);
    }
    if (!ok)
        return std::nullopt;
    if (value.startsWith(u'$') || value.startsWith(QLatin1String("0x")) || value.startsWith(QLatin1String("0X"))) {
        if (n < 0 || n > 0xFFFFFFFFLL)
            return std::nullopt;
        return static_cast<int>(static_cast<quint32>(n));  // hexadecimal wraps like a 32-bit word
    }
    if (n < INT_MIN || n > INT_MAX)
        return std::nullopt;
    return static_cast<int>(n);
}

IniFile::IniFile(QString path) : m_path(std::move(path)) {}

std::optional<QString> IniFile::value(const QString &section, const QString &key, bool *readable) const
{
    QMutexLocker locker(&g_fileLock);
    CachedFile *file = cachedFile(m_path);
    if (readable)
        *readable = file != nullptr;
    if (!file)
        return std::nullopt;
    if (!file->indexed)
        buildIndex(*file);
    const auto found = file->values.constFind(valueKey(section, key));
    if (found == file->values.cend())
        return std::nullopt;
    return *found;
}

QString IniFile::readString(const QString &section, const QString &key, const QString &def) const
{
    return value(section, key).value_or(def);
}

int IniFile::readInteger(const QString &section, const QString &key, int def) const
{
    const auto v = value(section, key);
    if (!v)
        return def;
    return ParseIniInteger(*v).value_or(def);
}

bool IniFile::readBool(const QString &section, const QString &key, bool def) const
{
    return readInteger(section, key, def ? 1 : 0) != 0;
}

std::vector<std::pair<QString, QString>> IniFile::readSection(const QString &section) const
{
    QMutexLocker locker(&g_fileLock);
    std::vector<std::pair<QString, QString>> out;
    const auto &lines = linesOf(m_path);
    const auto range = findSection(lines, section);
    if (!range)
        return out;
    for (std::size_t i = range->first; i < range->last; ++i)
        if (const auto kv = keyValue(lines[i].decoded); kv && !kv->first.isEmpty())
            out.emplace_back(kv->first, cookValue(kv->second));
    return out;
}

QStringList IniFile::sectionNames() const
{
    QMutexLocker locker(&g_fileLock);
    QStringList names;
    QSet<QString> seen;
    for (const Line &line : linesOf(m_path))
        if (const auto name = sectionName(line.decoded); name && !seen.contains(name->toCaseFolded())) {
            seen.insert(name->toCaseFolded());
            names.append(*name);
        }
    return names;
}

bool IniFile::writeString(const QString &section, const QString &key, const QString &value, QString *error)
{
    IniEdit edit(m_path);
    edit.writeString(section, key, value);
    return edit.commit(error);
}

bool IniFile::writeInteger(const QString &section, const QString &key, int value, QString *error)
{
    return writeString(section, key, QString::number(value), error);
}

bool IniFile::writeBool(const QString &section, const QString &key, bool value, QString *error)
{
    return writeString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"), error);
}

bool IniFile::deleteKey(const QString &section, const QString &key, QString *error)
{
    IniEdit edit(m_path);
    edit.deleteKey(section, key);
    return edit.commit(error);
}

IniEdit::IniEdit(QString path) : m_path(std::move(path)) {}

void IniEdit::writeString(const QString &section, const QString &key, const QString &value)
{
    // A line break or "=" in a name, or a line break in a value, would change the
    // file's structure instead of one value.
    if (breaksStructure(section) || breaksStructure(key) || breaksStructure(value) || key.contains(u'=')
        || section.contains(u']') || key.trimmed().isEmpty())
        m_invalid = true;
    m_changes.push_back({section, key, value, false, false});
}

void IniEdit::writeInteger(const QString &section, const QString &key, int value)
{
    writeString(section, key, QString::number(value));
}

void IniEdit::writeBool(const QString &section, const QString &key, bool value)
{
    writeString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

void IniEdit::deleteKey(const QString &section, const QString &key)
{
    m_changes.push_back({section, key, {}, true, false});
}

void IniEdit::deleteSection(const QString &section)
{
    m_changes.push_back({section, {}, {}, true, true});
}

namespace {

void applySet(std::vector<Line> &lines, const QString &section, const QString &key, const QString &value)
{
    const QByteArray keyBytes = toCp1252(key);
    const QByteArray valueBytes = toCp1252(value);
    const auto range = findSection(lines, section);
    if (!range) {
        if (!lines.empty() && lines.back().end.isEmpty())
            lines.back().end = "\r\n";
        lines.push_back({"[" + toCp1252(section) + "]", "\r\n", fromCp1252("[" + toCp1252(section) + "]")});
        lines.push_back({keyBytes + "=" + valueBytes, "\r\n", fromCp1252(keyBytes + "=" + valueBytes)});
    } else if (const auto index = findKey(lines, *range, key)) {
        Line &line = lines[*index];
        line.text = line.text.left(line.text.indexOf('=')).trimmed() + "=" + valueBytes;
        line.decoded = fromCp1252(line.text);
        if (line.end.isEmpty())
            line.end = "\r\n";
    } else {
        // New keys go after the section's last non-empty line.
        std::size_t at = range->last;
        while (at > range->first && lines[at - 1].text.trimmed().isEmpty())
            --at;
        if (at > 0 && lines[at - 1].end.isEmpty())
            lines[at - 1].end = "\r\n";
        const QByteArray text = keyBytes + "=" + valueBytes;
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), Line{text, "\r\n", fromCp1252(text)});
    }
}

using KeySet = QSet<std::pair<QString, QString>>;  // (section, key), case folded

// Removes every section of that name: its header and the lines up to the next header.
bool applySectionDelete(std::vector<Line> &lines, const QString &section)
{
    std::vector<Line> kept;
    kept.reserve(lines.size());
    bool inside = false;
    for (Line &line : lines) {
        if (const auto name = sectionName(line.decoded))
            inside = name->compare(section, Qt::CaseInsensitive) == 0;
        if (!inside)
            kept.push_back(std::move(line));
    }
    const bool removed = kept.size() != lines.size();
    lines.swap(kept);
    return removed;
}

// Removes each key of the set from the first section of its name, in one pass:
// a purge of thousands of keys stays linear.
bool applyDeletes(std::vector<Line> &lines, const KeySet &keys)
{
    std::vector<Line> kept;
    kept.reserve(lines.size());
    QSet<QString> seenSections;
    KeySet done;
    QString current;
    bool active = false;  // inside the first section of its name
    for (Line &line : lines) {
        if (const auto name = sectionName(line.decoded)) {
            current = name->toCaseFolded();
            active = !seenSections.contains(current);
            seenSections.insert(current);
        } else if (active) {
            if (const auto kv = keyValue(line.decoded)) {
                const auto id = std::make_pair(current, kv->first.toCaseFolded());
                if (keys.contains(id) && !done.contains(id)) {
                    done.insert(id);
                    continue;
                }
            }
        }
        kept.push_back(std::move(line));
    }
    lines.swap(kept);
    return !done.isEmpty();
}

} // namespace

bool IniEdit::commit(QString *error)
{
    const std::vector<Change> changes = std::exchange(m_changes, {});
    if (std::exchange(m_invalid, false)) {
        if (error)
            *error = QStringLiteral("Invalid settings key or value for %1").arg(m_path);
        return false;
    }
    if (changes.empty())
        return true;
    QMutexLocker locker(&g_fileLock);
    // An unreadable file would read as empty and lose its other keys; a
    // read-only one is the user's choice. Neither is replaced.
    if (!CanRewriteFile(m_path)) {
        if (error)
            *error = cannotWrite(m_path);
        return false;
    }
    auto lines = linesOf(m_path);  // a copy to edit
    bool changed = false;
    for (std::size_t i = 0; i < changes.size();) {
        if (changes[i].wholeSection) {
            changed = applySectionDelete(lines, changes[i].section) || changed;
            ++i;
            continue;
        }
        if (!changes[i].remove) {
            applySet(lines, changes[i].section, changes[i].key, changes[i].value);
            changed = true;
            ++i;
            continue;
        }
        KeySet keys;
        for (; i < changes.size() && changes[i].remove && !changes[i].wholeSection; ++i)
            keys.insert({changes[i].section.toCaseFolded(), changes[i].key.toCaseFolded()});
        changed = applyDeletes(lines, keys) || changed;
    }
    if (!changed)
        return true;
    return RewriteFile(m_path, joinLines(lines), error);
}

} // namespace qp
