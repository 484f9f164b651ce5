// Which sending account takes a message: the sender patterns of the accounts,
// the default account the SmartHost... keys make, and the choice by envelope
// sender. Pure functions over an options snapshot; any thread.
#pragma once
#include "core/Options.h"
#include <QString>
#include <QStringList>
#include <optional>

namespace qp {

// A sender pattern as the Senders key holds it: an address "local@domain" or
// "@domain", in small letters; nothing for text that is neither (blanks,
// control characters, a second "@", a domain that is no host name...).
std::optional<QString> SenderPattern(const QString &text);
// The comma-separated Senders value: the good patterns in order, without
// repeats; the entries that are no pattern go to *rejected.
QStringList ParseSenders(const QString &text, QStringList *rejected = nullptr);

// The account the SmartHost... keys make (Senders empty, password login when a
// user is set); nothing when no smarthost is set.
std::optional<TAccount> DefaultAccount(const TOpciones &options);
// The account for an envelope sender: the first account listing the address
// itself, else the first listing its "@domain", else the default account;
// nothing: direct delivery to the MX hosts. Addresses compare without regard
// to case, the local part too (mail programs differ in how they write it).
std::optional<TAccount> AccountForSender(const TOpciones &options, const QString &sender);
// How the log and the window name the account: its Name, else "user@server" or the server.
QString AccountLabel(const TAccount &account);
// Whether the account logs in (with a password or a token) and so speaks for the user.
bool AccountLogsIn(const TAccount &account);

} // namespace qp
