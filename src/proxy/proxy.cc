#include "proxy/proxy.h"

#include "log/log.h"
#include "metrics/plugin_metrics.h"
#include "proxy/instrumented.h"
#include "proxy/socks5_internal.h"
#include "proxy/tls_config_internal.h"

namespace cv::proxy {

bool Client::SecureSocksProxyEnabled() const {
  return options_ && options_->Enabled && options_->ClientCfg.has_value();
}

Status Client::ConfigureSecureSocksHTTPProxy(
    std::shared_ptr<ContextDialer>& transport_dialer) const {
  if (!SecureSocksProxyEnabled()) return Ok();
  auto dialer = NewSecureSocksProxyContextDialer();
  if (!dialer) return Unexpected(dialer.error());
  transport_dialer = std::move(*dialer);
  return Ok();
}

Result<std::shared_ptr<ContextDialer>> Client::NewSecureSocksProxyContextDialer() const {
  if (!SecureSocksProxyEnabled()) return Unexpected(NewError("proxy not enabled"));
  const SocksProxyOptions& opts = *options_;
  const config::ClientCfg& cfg = *opts.ClientCfg;
  const SocksProxyTimeouts timeouts = opts.Timeouts.value_or(SocksProxyTimeouts{});

  // Stays null when AllowInsecure is set.
  internal::SslCtxPtr tls;
  if (!cfg.AllowInsecure) {
    auto built = internal::NewProxyTLSContext(cfg);
    if (!built) return Unexpected(Wrap("instantiating tls dialer: ", built.error()));
    tls = std::move(*built);
  }
  auto socks = std::make_shared<internal::Socks5Dialer>(cfg.ProxyAddress, opts.Auth, timeouts,
                                                        std::move(tls), cfg.ServerName);
  return std::shared_ptr<ContextDialer>(std::make_shared<InstrumentedDialer>(
      std::move(socks), opts.DatasourceName, opts.DatasourceType,
      metrics::SecureSocksRequestsDuration(), log::Default()));
}

}  // namespace cv::proxy
