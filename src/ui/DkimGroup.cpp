// The DKIM group: its widgets, texts and the key maker.
#include "ui/DkimGroup.h"
#include "core/Desktop.h"
#include "delivery/DkimKey.h"
#include "i18n/Translate.h"
#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace qp {
namespace {

// An empty name gives an empty path, which makeKey refuses. A relative name resolves under the
// program directory, and an absolute name comes back unchanged from QDir::absoluteFilePath.
QString KeyPath(const QString &name)
{
    return name.isEmpty() ? QString() : QDir(ProgramDir()).absoluteFilePath(name);
}

} // namespace

DkimGroup::DkimGroup(QWidget *parent) : QGroupBox(parent)
{
    setObjectName(QStringLiteral("gbDkim"));
    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(8, 4, 8, 6);
    grid->setVerticalSpacing(4);
    // Each box is a child of the group, named so it can be found by object name, and capped at the
    // given length; for example, the selector accepts at most 63 characters.
    auto edit = [this](const char *name, int maxLength) {
        auto *box = new QLineEdit(this);
        box->setObjectName(QLatin1String(name));
        box->setMaxLength(maxLength);
        return box;
    };
    m_domainsLabel = new QLabel(this);
    m_selectorLabel = new QLabel(this);
    m_keyFileLabel = new QLabel(this);
    m_domains = edit("txtDkimDomains", 1024);
    m_selector = edit("txtDkimSelector", 63);
    m_keyFile = edit("txtDkimKeyFile", 4096);
    m_record = edit("txtDkimRecord", 4096);
    // The record is only ever derived from the key, the first domain and the selector, so it can
    // be selected and copied but not typed into.
    m_record->setReadOnly(true);
    m_keyType = new QComboBox(this);
    m_keyType->setObjectName(QStringLiteral("cbDkimKeyType"));
    // The order matters: makeKey maps index 0 to RSA and every other index to Ed25519.
    m_keyType->addItems({QStringLiteral("RSA 2048"), QStringLiteral("Ed25519")});
    m_makeKey = new QPushButton(this);
    m_makeKey->setObjectName(QStringLiteral("btnDkimKey"));
    // Not auto-default, so the button does not become the dialog's default when it has the focus,
    // and Enter does not make a key.
    m_makeKey->setAutoDefault(false);
    grid->addWidget(m_domainsLabel, 0, 0);
    // Row 0 gives the domains columns 1 to 3. Row 1 holds the selector, key type and button. The
    // key file spans row 2, and the record spans all four columns of row 3.
    grid->addWidget(m_domains, 0, 1, 1, 3);
    grid->addWidget(m_selectorLabel, 1, 0);
    grid->addWidget(m_selector, 1, 1);
    grid->addWidget(m_keyType, 1, 2);
    grid->addWidget(m_makeKey, 1, 3);
    grid->addWidget(m_keyFileLabel, 2, 0);
    grid->addWidget(m_keyFile, 2, 1, 1, 3);
    grid->addWidget(m_record, 3, 0, 1, 4);
    grid->setColumnStretch(1, 1);
    // Tab goes in reading order, row by row.
    setTabOrder(m_domains, m_selector);
    setTabOrder(m_selector, m_keyType);
    setTabOrder(m_keyType, m_makeKey);
    setTabOrder(m_makeKey, m_keyFile);
    setTabOrder(m_keyFile, m_record);
    connect(m_makeKey, &QPushButton::clicked, this, &DkimGroup::makeKey);
    // Only finishing an edit of the key file re-reads the key. Changing the domains or selector
    // leaves the record as it is until the file is edited again or fill runs.
    connect(m_keyFile, &QLineEdit::editingFinished, this, &DkimGroup::showRecordOfFile);
}

void DkimGroup::applyTexts()
{
    using namespace texts;
    setTitle(u' ' + Text(Configuration300) + u' ');
    m_domainsLabel->setText(Text(Configuration301));
    m_selectorLabel->setText(Text(Configuration302));
    m_keyFileLabel->setText(Text(Configuration303));
    m_makeKey->setText(Text(Configuration304));
    m_record->setPlaceholderText(Text(Configuration305));
    // The tooltip repeats the placeholder text, padded with a space on each side like the title.
    m_record->setToolTip(u' ' + Text(Configuration305) + u' ');
}

void DkimGroup::fill(const TOpciones &options)
{
    // Shown joined with ", " and split back with SplitDomainList in copyTo, so "a.example,
    // b.example" round-trips.
    m_domains->setText(options.DKIMDomains.join(QStringLiteral(", ")));
    m_selector->setText(options.DKIMSelector);
    m_keyFile->setText(options.DKIMKeyFile);
    // Refreshes the record from the loaded settings, so recordLine matches them straight after
    // fill.
    showRecordOfFile();
}

void DkimGroup::copyTo(TOpciones &options) const
{
    options.DKIMDomains = SplitDomainList(m_domains->text());
    options.DKIMSelector = m_selector->text().trimmed();
    options.DKIMKeyFile = m_keyFile->text().trimmed();
}

QString DkimGroup::recordLine() const
{
    return m_record->text();
}

void DkimGroup::showRecordOfFile()
{
    // The reader fills reason but it is never shown; an unreadable or missing file just clears the
    // record.
    QString reason;
    const QStringList domains = SplitDomainList(m_domains->text());
    const PrivateKey key = ReadDkimKey(KeyPath(m_keyFile->text().trimmed()), &reason);
    // A record appears only when the key tests true and there is at least one domain, and it names
    // only the first domain.
    m_record->setText(key && !domains.isEmpty() ? DkimRecordLine(m_selector->text().trimmed(),
                                                                 domains.first(), DkimRecordText(key.get()))
                                                : QString());
    // Keeps the start of a long record in view instead of its end.
    m_record->setCursorPosition(0);
}

void DkimGroup::makeKey()
{
    const QStringList domains = SplitDomainList(m_domains->text());
    const QString selector = m_selector->text().trimmed();
    const QString path = KeyPath(m_keyFile->text().trimmed());
    if (domains.isEmpty() || selector.isEmpty() || path.isEmpty()) {
        TheDesktop().messageBoxNow(Text(texts::Dialogs002), Text(texts::Configuration307),
                                   Desktop::Icon::Warning);
        (domains.isEmpty() ? m_domains : selector.isEmpty() ? m_selector : m_keyFile)->setFocus();
        return;
    }
    QString error;
    const PrivateKey key =
        MakeDkimKey(path, m_keyType->currentIndex() == 0 ? DkimKeyType::Rsa : DkimKeyType::Ed25519, &error);
    // On failure the message names the path and the error, and the record box keeps its previous
    // text.
    if (!key) {
        TheDesktop().messageBoxNow(Text(texts::Dialogs001), Format(texts::Configuration306, {path, error}),
                                   Desktop::Icon::Error);
        return;
    }
    const QString record = DkimRecordLine(selector, domains.first(), DkimRecordText(key.get()));
    m_record->setText(record);
    m_record->setCursorPosition(0);
    // The record is set in the box first, so it stays there after this message is dismissed.
    TheDesktop().messageBoxNow(Text(texts::Configuration300),
                               Text(texts::Configuration305) + u'\n' + u'\n' + record,
                               Desktop::Icon::Information);
}

} // namespace qp
