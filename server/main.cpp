#include "server/u_ServerProgram.h"

#include <iostream>

int main() {
    return kolvane::server::RunServerProgram(std::cin, std::cout);
}
