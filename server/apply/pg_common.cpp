#include "server/apply/pg_common.h"

#include "common/database/sql_names.h"

#include <QDateTime>
#include <QLocale>

#include <cmath>

namespace kolvane::server {

QString PgMessage(PGconn* aConn, PGresult* aResult) {
    QString text =
        QString::fromUtf8(aResult ? Pq()->resultErrorMessage(aResult) : Pq()->errorMessage(aConn)).trimmed();
    return text.isEmpty() ? QStringLiteral("Unknown database error") : text;
}

// "$1, $2 ..." in place of each "?" (the names in the text are validated identifiers: no "?").
QByteArray PgStatement(const QString& aPositional) {
    QString text;
    int n = 0;
    for (QChar c : aPositional) {
        if (c == u'?')
            text += u'$' + QString::number(++n);
        else
            text += c;
    }
    return text.toUtf8();
}

QString PgKeyAttributeNames(const TTableDescriptor& aTable) {
    QStringList keys;
    for (const QString& k : aTable.Pks)
        keys << ResultColumnName(k);
    return keys.join(QChar(1));
}

TPgParam PgParam(const QVariant& aValue) {
    TPgParam p;
    if (aValue.isNull()) {
        p.Null = true;
        return p;
    }
    switch (aValue.metaType().id()) {
    case QMetaType::Bool:
        p.Data = aValue.toBool() ? "t" : "f";
        break;
    case QMetaType::Double: {
        const double d = aValue.toDouble();
        if (std::isnan(d))
            p.Data = "NaN";
        else if (std::isinf(d))
            p.Data = d > 0 ? "Infinity" : "-Infinity";
        else
            p.Data = QString::number(d, 'g', QLocale::FloatingPointShortest).toLatin1();
        break;
    }
    case QMetaType::QByteArray:
        p.Data = aValue.toByteArray();
        p.Binary = true;
        break;
    case QMetaType::QDate:
        p.Data = aValue.toDate().toString(Qt::ISODate).toLatin1();
        break;
    case QMetaType::QTime:
        p.Data = aValue.toTime().toString(QStringLiteral("HH:mm:ss.zzz")).toLatin1();
        break;
    default:
        p.Data = aValue.toString().toUtf8();
        break;
    }
    return p;
}

} // namespace kolvane::server
