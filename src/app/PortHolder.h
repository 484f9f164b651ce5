// Which program holds a TCP port, for the advice when the listener cannot open:
// asked of `ss`, which names only the processes this user may see. UI thread.
#pragma once
#include <QByteArray>
#include <QString>

namespace qp {

// "name (pid N)" of the first listener on `port` that `ss -ltnpH` names; empty
// when ss is missing, slow or names none.
QString PortHolder(int port);
// The same, from the output of `ss -ltnpH`. The name is another program's
// choice: only printable characters are kept, at most 40 of them.
QString PortHolderFromSs(const QByteArray &output, int port);

} // namespace qp
