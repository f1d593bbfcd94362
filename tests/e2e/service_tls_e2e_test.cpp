// The web view of a build for the local service trusts exactly that service's certificate, for
// 127.0.0.1 only: the page reaches the real service over https, and the same server under another
// host name (whose certificate then does not match) stays unreachable.

#include <gtest/gtest.h>

#include "app_process.hpp"
#include "testing/local_service_process.hpp"

namespace mirelvanta::e2e {
namespace {

TEST(ServiceTlsEndToEnd, ThePageFetchesFromTheLocalServiceOverHttps) {
  auto service = local_service::testing::LocalServiceProcess::start();
  ASSERT_TRUE(service) << service.error();
  const std::string port = std::to_string((*service)->port());
  // no-cors: the probe is whether TLS lets the request through, not what the page may read of it.
  const std::string script = R"JS(
(async () => {
  await e2e.loaded;
  const probe = (url) => fetch(url, { mode: 'no-cors', cache: 'no-store' }).then(
    (r) => ({ ok: r.type }), (e) => ({ error: String(e && e.message) }));
  e2e.report('service', await probe('https://127.0.0.1:)JS" + port + R"JS(/api/credits'));
  e2e.report('other-host', await probe('https://localhost:)JS" + port + R"JS(/api/credits'));
})();
)JS";
  TestHome home;
  AppProcess app(home, script);
  auto reached = app.report("service");
  ASSERT_TRUE(reached) << app.output();
  EXPECT_EQ((*reached)["ok"], "opaque") << *reached;
  auto other = app.report("other-host");
  ASSERT_TRUE(other) << app.output();
  EXPECT_TRUE(other->contains("error")) << *other;
  EXPECT_NE((*service)->log().find("GET /api/credits 401"), std::string::npos) << (*service)->log();
  EXPECT_EQ(app.terminate(), 0);
}

}  // namespace
}  // namespace mirelvanta::e2e
