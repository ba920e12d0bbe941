// The client's statements and the server's packets turn database failures into errors this way.
#include "common/core/Exception.h"
#include "common/database/db_connection.h"

#include <QSqlError>
#include <gtest/gtest.h>

using namespace kolvane;

TEST(SqlErrors, RaiseTheDatabasesTextThenTheDriversThenAPlaceholder) {
    // QSqlError's constructor takes the driver's text first and the database's text second. Each
    // text is expected with its outer blanks removed, and a text of blanks only, such as "  " or
    // "\n", counts as missing, so the next choice in the order is raised instead.
    const struct {
        QSqlError Error;
        QString Message;
    } cases[] = {
        {QSqlError(QStringLiteral("driver text"), QStringLiteral(" table t has no column x \n")),
         QStringLiteral("table t has no column x")},
        {QSqlError(QStringLiteral(" driver text "), QString()), QStringLiteral("driver text")},
        {QSqlError(QStringLiteral("  "), QStringLiteral("\n")), QStringLiteral("Unknown database error")},
        {QSqlError(), QStringLiteral("Unknown database error")},
    };
    for (const auto& c : cases) {
        try {
            RaiseSqlError(c.Error);
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), c.Message);
        }
    }
}
