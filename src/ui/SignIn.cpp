// Placeholder until the authorization flows land.
#include "ui/SignIn.h"

namespace qp {

std::optional<QString> SignIn(QWidget *, const TAccount &, QString &error)
{
    error = QStringLiteral("OAuth sign-in is not available");
    return std::nullopt;
}

} // namespace qp
