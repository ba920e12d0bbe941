#pragma once

// The route table of Kolvane_srv: the status page and the four database routes.

#include "server/database_routes.h"
#include "server/http/http_app.h"

#include <QDateTime>
#include <memory>

namespace kolvane::server {

// The status page text "<h2>Servidor Kolvane Ativo! - <build> - dd-mm-yyyy hh:nn:ss</h2>".
QString StatusPageText(const QDateTime& aLocalTime);

class TBase {
public:
    // Registers, in this order: GET "/" (status page, no lock, a light route), GET "/checkrequest",
    // POST "/testedb", POST "/replicate" and POST "/delete" (each calling aDatabase, which takes
    // the turns its destination needs).
    static void Router(THttpApp& aApp, std::shared_ptr<IDatabaseRoutes> aDatabase);
};

} // namespace kolvane::server
