// The DKIM group of the settings dialog's advanced tab: signing domains,
// selector, key file, and a button that makes a new key and shows the DNS
// record to publish. Owned by the dialog; UI thread.
#pragma once
#include "core/Options.h"
#include <QGroupBox>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace qp {

class DkimGroup : public QGroupBox {
public:
    explicit DkimGroup(QWidget *parent);
    void applyTexts();
    void fill(const TOpciones &options);
    void copyTo(TOpciones &options) const;
    // The record line shown (empty until a key is read or made).
    QString recordLine() const;

private:
    void makeKey();
    // Shows the record of the key in the file named, when it is a usable key.
    void showRecordOfFile();

    QLabel *m_domainsLabel, *m_selectorLabel, *m_keyFileLabel;
    QLineEdit *m_domains, *m_selector, *m_keyFile, *m_record;
    QComboBox *m_keyType;
    QPushButton *m_makeKey;
};

} // namespace qp
