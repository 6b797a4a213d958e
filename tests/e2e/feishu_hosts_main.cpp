// The program as the end-to-end tests build it for the Feishu page: the same start-up, with the
// Feishu check sent to the hosts that the test names in its environment (a loopback token
// service) instead of the open platform's. Only this test build reads them; the program has no
// such setting.

#include <cstdlib>
#include <memory>

#include "lib/run.hpp"
#include "lib/setup.hpp"
#include "providers/feishu.hpp"

int main() {
  zemta::run([](shell::App& app) {
    zemta::providers::FeishuHosts hosts;
    if (const char* accounts = std::getenv("ZEMTA_E2E_FEISHU_ACCOUNTS")) hosts.accounts = accounts;
    if (const char* console = std::getenv("ZEMTA_E2E_FEISHU_CONSOLE")) hosts.console = console;
    app.manage(std::make_shared<zemta::providers::FeishuHosts>(hosts));
    return zemta::setup(app);
  });
}
