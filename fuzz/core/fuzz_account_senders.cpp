// A hand-edited or planted Senders value and a hostile envelope sender: the
// patterns kept are patterns, a sender finds at most the accounts listed, and
// nothing reads outside its text. The input is "senders\nsender" as cp1252.
#include "core/Cp1252.h"
#include "core/SendingAccounts.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype cut = bytes.indexOf('\n');
    const QString senders = qp::fromCp1252(cut < 0 ? bytes : bytes.left(cut));
    const QString sender = qp::fromCp1252(cut < 0 ? QByteArray() : bytes.mid(cut + 1));
    qp::TOpciones options;
    qp::TAccount account;
    account.Server = QStringLiteral("smtp.example.net");
    account.Senders = qp::ParseSenders(senders);
    for (const QString &pattern : account.Senders)
        if (qp::SenderPattern(pattern) != pattern)
            std::abort();  // a kept pattern reads back as itself
    options.Accounts = {account};
    const std::optional<qp::TAccount> chosen = qp::AccountForSender(options, sender);
    if (chosen && account.Senders.isEmpty())
        std::abort();  // no pattern, no default account: nothing to choose
    return 0;
}
