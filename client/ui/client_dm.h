#pragma once

namespace kolvane::client {

class TDM;

// The program's one data module. The main window makes it at its creation (the table editor does
// when it runs without a main window); it belongs to the application object and is released when
// that ends, or by FreeClientDM.
TDM& ClientDM();
bool HasClientDM();
void FreeClientDM();

} // namespace kolvane::client
