// The web server's start and the authentication switch live with the
// server (mgmt/http_server.cpp), the LLDP start with the LLDP service
// (mgmt/lldp_service.cpp).
#include "mgmt/mgmt_services.h"

#include <mutex>

std::atomic<std::uint8_t> g_bDownloading{0};

namespace {

std::mutex g_orders_mu;
std::vector<std::string> g_orders;

void Record(const char* what) {
  std::lock_guard lk(g_orders_mu);
  if (g_orders.size() == MGMT_ORDERS_KEPT) g_orders.erase(g_orders.begin());
  g_orders.emplace_back(what);
}

}  // namespace


void MgmtRecordDownloadOrder(const char* what) { Record(what); }

std::vector<std::string> MgmtDownloadOrders() {
  std::lock_guard lk(g_orders_mu);
  return g_orders;
}

void MgmtClearDownloadOrders() {
  std::lock_guard lk(g_orders_mu);
  g_orders.clear();
}
