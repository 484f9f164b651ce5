// The spooling of an accepted message: one spool file per recipient domain,
// each stamped with its own Received header and written durably before the
// client hears 250. Runs on the SMTP connection thread that received the message.
#pragma once
#include "queue/SpoolFile.h"
#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>
#include <QIODevice>
#include <QList>
#include <QString>
#include <functional>

namespace qp {

// Splits the captured message by recipient domain and writes one spool file
// per group, streaming the message from `message` (never held whole in memory).
// Empties rcptList. All or none: throws std::runtime_error when any file cannot
// be written or moved into place, and then no file of the message stays.
// envelope: the client's MAIL FROM, kept after each file's end mark.
void myServerReceiveRaw(QIODevice &message, QByteArrayList &rcptList, const QString &peer,
                        const QString &local, const SpoolEnvelope *envelope = nullptr);

// The recipients grouped by domain in one pass, groups and recipients in the
// order of first appearance.
QList<QByteArrayList> GroupByDomain(const QByteArrayList &recipients);

// The message part of a spool file from a captured stream that already ends
// with the three bytes "." LF CR (capturedSize: its size before them): every
// line ended by CR LF, the captured lines in transmission form. Hands the bytes
// to write() in pieces of about 64 KiB; reads from the start of the stream.
void StreamMessagePart(QIODevice &message, qint64 capturedSize,
                       const std::function<void(const QByteArray &)> &write);

// Appends one message line in transmission form to out: a leading "." is
// doubled (RFC 5321 section 4.5.2), then CR LF.
void StuffDots(QByteArrayView line, QByteArray &out);

// Eight characters from 0-9 and A-Z, drawn independently; safe from any thread.
QByteArray MakeSmtpId();
// "Ddd, D Mmm YYYY hh:nn:ss +HHMM" for the local time now, with the UTC offset in force.
QByteArray MakeReceivedDate();
// The three folded lines of the Received header, each ending with CR LF.
QByteArray ReceivedHeader(const QString &peer);

} // namespace qp
