// A login an account's server refused (or a refresh token the authorization
// server no longer takes), remembered per login so that the other queued
// files of that account do not try it again at once (no hammering, no lockout):
// while a refusal is on record, one job at a time may try it again once the
// refused file's next attempt has come; the others wait for their own next
// step. The record goes when a login succeeds or the login settings change.
// Shared by the sender jobs; any thread.
#pragma once
#include <QByteArray>
#include <QString>

namespace qp {

struct AccountLogin {
    QString host;
    int port = 0;
    QString user;
    QByteArray secret; // a digest of the password or refresh token, never the secret
};
AccountLogin MakeAccountLogin(const QString &host, int port, const QString &user,
                                  const QString &password);

// Whether this job may log in now. Returns false while a refusal of this very
// login is on record and either its retry time has not come or another job is
// already trying it (then *reply is the refusal's reply text); true otherwise,
// and *probing tells whether the job took the one try: it must end it with
// LoginAccepted, LoginRefused or EndLoginTry.
bool MayLogIn(const AccountLogin &login, qint64 now, bool *probing, QString *reply);
// True when a refusal of the account's login was on record (the user was told of it).
bool LoginAccepted(const AccountLogin &login);
// Records a refusal until retryAt (seconds since the epoch; 0: until the login
// settings change). True when no refusal of this login was on record yet: the
// user has not been told.
bool LoginRefused(const AccountLogin &login, qint64 retryAt, const QString &reply);
void EndLoginTry(const AccountLogin &login);
// Whether a refusal of this account's login is on record, whatever its secret
// (the settings dialog marks the account's row).
bool LoginRefusedFor(const QString &host, int port, const QString &user);
// Tests: forget every record.
void ForgetLoginRefusals();

} // namespace qp
