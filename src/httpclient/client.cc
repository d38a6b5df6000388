/*
 * Builds HTTP clients from options and runs their calls. New and Provider::New settle the options;
 * GetTransport then runs the hooks, creates the transport and wraps it in the middleware chain.
 * Client::Do sends a request through that chain and follows redirects itself, so every hop passes
 * the middlewares again. A timeout is set once per call and covers all hops as well as the reading
 * of the returned body, which takes over the timed context.
 */
#include "httpclient/client.h"

#include <set>
#include <utility>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/strings.h"
#include "core/url.h"
#include "errsource/errsource.h"
#include "httpclient/middleware.h"
#include "httpclient/middleware_internal.h"
#include "httpclient/transport_internal.h"
#include "proxy/proxy.h"

namespace cv::httpclient {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMaxRedirects = 10;

// These deleters let the functions below return early at any point without leaking OpenSSL
// objects.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads directly from `text` without copying it, so the string must outlive the BIO; do
// not pass a temporary.
BioPtr memBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every certificate of `pem` that parses, re-encoded; blocks that do not parse are skipped.
std::string parseCertificates(const std::string& pem) {
  std::string out;
  auto in = memBio(pem);
  BioPtr sink(BIO_new(BIO_s_mem()));
  while (X509* raw = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    std::unique_ptr<X509, X509Free> cert(raw);
    PEM_write_bio_X509(sink.get(), cert.get());
  }
  // The loop ends with a read that finds no certificate, and that read leaves an error on the
  // thread's OpenSSL queue. Clearing it keeps a later, unrelated OpenSSL call from appearing to
  // have failed.
  ERR_clear_error();
  char* data = nullptr;
  const long len = BIO_get_mem_data(sink.get(), &data);
  // The pointer refers to memory owned by `sink`, so the text is copied out before the BIO is
  // freed. An empty result tells GetTLSConfig that nothing could be parsed.
  if (len > 0) out.assign(data, static_cast<size_t>(len));
  return out;
}

// Never asks for a pass phrase: OpenSSL's default would prompt on the terminal, which a plugin
// process must not do; an encrypted key simply does not load.
int refusePassphrase(char*, int, int, void*) {
  return -1;
}

// Only the first certificate in the text is compared with the key, so in a chain the client's own
// certificate has to come first. The parsed objects serve the check alone and are freed on return.
Status checkKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  auto cert_bio = memBio(cert_pem);
  std::unique_ptr<X509, X509Free> cert(
      PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!cert) return Unexpected(NewError("tls: failed to find any PEM data in certificate input"));
  auto key_bio = memBio(key_pem);
  std::unique_ptr<EVP_PKEY, PKeyFree> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, refusePassphrase, nullptr));
  ERR_clear_error();
  if (!key) return Unexpected(NewError("tls: failed to find any PEM data in key input"));
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Unexpected(NewError("tls: private key does not match public key"));
  }
  return Ok();
}

// Fills the two optionals that GetTransport and New later dereference. A list that is present but
// empty is kept, which is how a caller asks for no middlewares at all.
Options completed(Options options) {
  if (!options.Timeouts) options.Timeouts = DefaultTimeoutOptions();
  if (!options.Middlewares) options.Middlewares = DefaultMiddlewares();
  return options;
}

// Other 3xx codes, such as 304, go back to the caller as ordinary responses.
bool isRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Credentials and cookies go only to the host they were meant for or its subdomains.
bool sameOrSubdomain(const std::string& from, const std::string& to) {
  if (EqualFold(from, to)) return true;
  const std::string f = ToLower(from), t = ToLower(to);
  // The dot is part of the comparison: from "example.com", "api.example.com" matches but
  // "badexample.com" does not. The relation has one direction, so going from a subdomain up to its
  // parent does not count.
  return t.size() > f.size() && t.ends_with("." + f);
}

// Puts a timeout error between the URL error and its cause, keeping the operation and URL, so
// callers can recognise a timeout and still find the original cause. An error without a URL layer
// is wrapped directly. The result is marked downstream again when `err` was.
Error clientTimeoutError(const Error& err, std::string_view suffix) {
  const auto* url = As<UrlError>(err);
  Error cause = url != nullptr && !url->cause.empty() ? url->cause.front() : err;
  Error timeout = MakeError<internal::TimeoutError>(cause.Text() + std::string(suffix),
                                                    std::vector<Error>{cause});
  Error out = url != nullptr ? MakeError<UrlError>(url->op, url->url, std::vector<Error>{timeout})
                             : timeout;
  return errsource::IsDownstreamError(err) ? errsource::DownstreamError(out) : out;
}

// Keeps the client's deadline alive while the body is read, and names it when it ends a read.
class TimedBody final : public BodyReader {
 public:
  TimedBody(BodyPtr inner, Context parent, Context timed, CancelFunc cancel)
      : inner_(std::move(inner)),
        parent_(std::move(parent)),
        timed_(std::move(timed)),
        cancel_(std::move(cancel)) {}
  // A caller that drops the body without closing it still releases the connection's reader and the
  // timer.
  ~TimedBody() override { Close(); }
  Result<size_t> Read(const Context& ctx, std::span<char> out) override {
    auto n = inner_->Read(ctx, out);
    // The client's timeout is named only when it alone ended the read. If the caller's context or
    // the context of this read is done as well, the error passes through unchanged.
    if (!n && Is(n.error(), DeadlineExceeded()) && timed_.Done() && !parent_.Done() && !ctx.Done())
      return Unexpected(clientTimeoutError(
          n.error(), " (Client.Timeout or context cancellation while reading body)"));
    return n;
  }
  void Close() override {
    // The body is closed once by its reader and again when it is destroyed; the second time
    // would only repeat the cancellation, which takes the context's lock.
    if (std::exchange(closed_, true)) return;
    // The inner body is closed while the timed context is still live; cancelling comes last.
    inner_->Close();
    cancel_();
  }

 private:
  BodyPtr inner_;
  Context parent_;
  Context timed_;
  CancelFunc cancel_;
  bool closed_ = false;
};

}  // namespace

// Sends the request and up to ten redirects. Every way out goes through `finish`, which either
// cancels the timed context or hands it to the response body.
Result<Response> Client::Do(const Context& ctx, Request req) {
  Context call_ctx = ctx;
  CancelFunc cancel;
  const bool timed = timeout_ > std::chrono::nanoseconds(0);
  if (timed) std::tie(call_ctx, cancel) = ctx.WithTimeout(timeout_);
  auto finish = [&](Result<Response> resp) -> Result<Response> {
    if (!resp) {
      if (timed) {
        // Must be read before cancel(), because cancelling also makes call_ctx done and would make
        // every failure look like the client's own timeout.
        const bool ours = call_ctx.Done() && !ctx.Done();
        cancel();
        if (ours && Is(resp.error(), DeadlineExceeded()))
          return Unexpected(clientTimeoutError(
              resp.error(), " (Client.Timeout exceeded while awaiting headers)"));
      }
      return resp;
    }
    // The call ends here, so its context and cancel function move into the body.
    if (timed)
      resp->body = std::make_unique<TimedBody>(std::move(resp->body), ctx, std::move(call_ctx),
                                               std::move(cancel));
    return resp;
  };

  // Credentials and configured headers are meant for the data source's own host: the first
  // request's, known once a first redirect has parsed it.
  std::string own_host;
  for (int hop = 0;; ++hop) {
    // RoundTrip takes the request by move, so whatever a following hop may need is copied
    // beforehand.
    Request sent_copy;
    sent_copy.method = req.method;
    sent_copy.url = req.url;
    sent_copy.header = req.header;
    sent_copy.host = req.host;
    std::string body_copy = req.body;
    auto resp = transport_->RoundTrip(call_ctx, std::move(req));
    if (!resp || !isRedirect(resp->status_code)) return finish(std::move(resp));
    const std::string location = resp->header.Get("Location");
    // A redirect without a Location cannot be followed and is returned as it is, its body still
    // open.
    if (location.empty()) return finish(std::move(resp));
    const std::string method = sent_copy.method.empty() ? "GET" : sent_copy.method;
    resp->body->Close();
    // hop counts from 0, so hops 0 to 9 may each lead to another request. A redirect answer to the
    // eleventh request, at hop 10, gives 11 > 10 and ends the call with an error.
    if (hop + 1 > kMaxRedirects) {
      return finish(Unexpected(
          internal::WrapURL(method, url::RedactPassword(resp->url, url::kPasswordMask),
                            NewError(fmt::format("stopped after {} redirects", kMaxRedirects)))));
    }
    auto from = url::ParseAbsoluteURL(sent_copy.url);
    auto to = from ? url::ResolveReference(*from, location) : std::nullopt;
    if (!to) {
      return finish(Unexpected(
          internal::WrapURL(method, url::RedactPassword(resp->url, url::kPasswordMask),
                            NewError("failed to parse Location header " +
                                     Quote(url::RedactPassword(location, url::kPasswordMask))))));
    }
    Request next;
    next.url = to->String();
    next.method = method;
    const int code = resp->status_code;
    // A POST answered with 301 or 302 continues as a GET, and so does any method but GET and HEAD
    // after 303. With 307 and 308 the method and body are repeated unchanged.
    if (((code == 301 || code == 302) && method == "POST") ||
        (code == 303 && method != "GET" && method != "HEAD")) {
      next.method = "GET";
    } else if (code == 307 || code == 308) {
      next.body = std::move(body_copy);
    }
    next.header = std::move(sent_copy.header);
    // These headers described the body that is no longer sent.
    if (next.method == "GET" && method != "GET") {
      next.header.Del("Content-Type");
      next.header.Del("Content-Length");
    }
    // Compares this hop's host with the next one. Each hop starts from the previous hop's headers,
    // so a header removed here stays away even if a later redirect leads back to the first host.
    if (!sameOrSubdomain(from->host, to->host)) {
      for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"})
        next.header.Del(name);
    }
    if (hop == 0) own_host = from->host;
    // Measured against the first host, not the previous one: after a.com redirects to b.com, a
    // further step within b.com is still marked.
    next.cross_host_redirect = !sameOrSubdomain(own_host, to->host);
    // No Referer is set on a step from https to http. Otherwise it is the previous URL without
    // user info and fragment.
    if (!(from->scheme == "https" && to->scheme == "http")) {
      url::AbsoluteURL referer = *from;
      referer.userinfo.clear();
      referer.fragment.clear();
      next.header.Set("Referer", referer.String());
    }
    if (location.find("://") == std::string::npos && !location.starts_with("//"))
      next.host = sent_copy.host;
    req = std::move(next);
  }
}

Result<TLSConfig> GetTLSConfig(std::optional<Options> options) {
  TLSConfig config;
  if (!options || !options->TLS) return config;
  const TLSOptions& tls = *options->TLS;
  config.InsecureSkipVerify = tls.InsecureSkipVerify;
  config.ServerName = tls.ServerName;
  if (!tls.CACertificate.empty()) {
    config.RootCAs = parseCertificates(tls.CACertificate);
    // A CA text without a usable certificate is an error, so a mistake in the setting shows up
    // here instead of leaving RootCAs empty as if none had been configured.
    if (config.RootCAs.empty())
      return Unexpected(NewError("failed to parse TLS CA PEM certificate"));
  }
  // The pair is used only when both halves are given, and is checked now so that a mismatch fails
  // while the client is built, not at the first handshake.
  if (!tls.ClientCertificate.empty() && !tls.ClientKey.empty()) {
    if (Status st = checkKeyPair(tls.ClientCertificate, tls.ClientKey); !st)
      return Unexpected(st.error());
    config.ClientCertificate = tls.ClientCertificate;
    config.ClientKey = tls.ClientKey;
  }
  // Zero means not set and keeps the default of TLSConfig.
  if (tls.MinVersion != 0) config.MinVersion = tls.MinVersion;
  if (tls.MaxVersion != 0) config.MaxVersion = tls.MaxVersion;
  return config;
}

TransportSettings TransportSettingsFor(const Options& options, TLSConfig tls) {
  const TimeoutOptions t = options.Timeouts.value_or(DefaultTimeoutOptions());
  TransportSettings s;
  s.TLS = std::move(tls);
  s.DialTimeout = t.DialTimeout;
  s.KeepAlive = t.KeepAlive;
  // The overall timeout also bounds the wait for response headers; New gives the same value to the
  // client as the limit of the whole call.
  s.ResponseHeaderTimeout = t.Timeout;
  s.TLSHandshakeTimeout = t.TLSHandshakeTimeout;
  s.ExpectContinueTimeout = t.ExpectContinueTimeout;
  s.MaxConnsPerHost = t.MaxConnsPerHost;
  s.MaxIdleConns = t.MaxIdleConns;
  s.MaxIdleConnsPerHost = t.MaxIdleConnsPerHost;
  s.IdleConnTimeout = t.IdleConnTimeout;
  return s;
}

Result<RoundTripperPtr> BuildChain(const Options& options, const MiddlewareList& list,
                                   RoundTripperPtr transport) {
  RoundTripperPtr rt = std::move(transport);
  // Wrapping from the back makes the first middleware the outermost: the list A, B gives A around
  // B around the transport, so A sees a request first and its response last. Null entries are
  // skipped.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (*it) rt = (*it)->Wrap(options, std::move(rt));
  }
  std::set<std::string_view> seen;
  for (const MiddlewarePtr& m : list) {
    // Middlewares without a name may repeat; only named ones have to be unique.
    if (!m || m->Name().empty()) continue;
    if (!seen.insert(m->Name()).second)
      return Unexpected(NewError(fmt::format("middleware with name {} already exists", m->Name())));
  }
  return rt;
}

namespace {

Status configureSecureSocksProxy(const Options& options, TransportSettings& settings) {
  return proxy::New(options.ProxyOptions).ConfigureSecureSocksHTTPProxy(settings.Dialer);
}

}  // namespace

Result<RoundTripperPtr> GetTransport(std::optional<Options> options) {
  // Without options the result is a plain transport with no middlewares, unlike New, which turns
  // missing options into defaults and so gets the default middlewares.
  if (!options) {
    auto transport = NewTransport(TransportSettings{});
    if (!transport) return transport;
    return internal::WithRedactedURLErrors(std::move(*transport));
  }
  Options opts = completed(std::move(*options));
  auto tls = GetTLSConfig(opts);
  if (!tls) return Unexpected(tls.error());
  // The hooks run in a fixed order: TLS first, then the transport settings that contain its
  // result, then the middleware list. Each one sees what the earlier ones changed.
  if (opts.ConfigureTLSConfig) opts.ConfigureTLSConfig(opts, *tls);
  TransportSettings settings = TransportSettingsFor(opts, std::move(*tls));
  if (opts.ConfigureTransport) opts.ConfigureTransport(opts, settings);
  if (opts.ConfigureMiddleware)
    opts.Middlewares = opts.ConfigureMiddleware(opts, *opts.Middlewares);
  // Runs after the transport hook, so the proxy is applied to the dialer that the hook left in the
  // settings.
  if (Status st = configureSecureSocksProxy(opts, settings); !st) return Unexpected(st.error());
  auto transport = NewTransport(std::move(settings));
  if (!transport) return Unexpected(transport.error());
  // The redacting wrapper sits directly on the transport, so middlewares receive URL errors that
  // have already passed through it.
  return BuildChain(opts, *opts.Middlewares,
                    internal::WithRedactedURLErrors(std::move(*transport)));
}

Result<ClientPtr> New(std::optional<Options> options) {
  // Completed here as well as in GetTransport, because Timeouts is dereferenced below and the
  // client hook should see the defaults.
  Options opts = completed(options.value_or(Options{}));
  auto rt = GetTransport(opts);
  if (!rt) return Unexpected(rt.error());
  auto client = std::make_shared<Client>(std::move(*rt), opts.Timeouts->Timeout);
  if (opts.ConfigureClient) opts.ConfigureClient(opts, *client);
  return client;
}

Provider NewProvider(std::optional<ProviderOptions> opts) {
  ProviderOptions o;
  if (opts) {
    o = std::move(*opts);
  } else {
    // The default timeouts are filled in only when no options were passed; given options keep
    // their Timeout as it is, and only a missing middleware list is replaced.
    o.Timeout = DefaultTimeoutOptions();
  }
  if (!o.Middlewares) o.Middlewares = DefaultMiddlewares();
  return Provider(std::move(o));
}

Result<ClientPtr> Provider::New(std::optional<Options> options) const {
  Options client_opts;
  if (options) {
    client_opts = std::move(*options);
    MiddlewareList merged = client_opts.Middlewares.value_or(MiddlewareList{});
    // The client's middlewares come first and therefore wrap the provider's. A name that appears
    // in both lists makes BuildChain fail.
    if (Opts.Middlewares)
      merged.insert(merged.end(), Opts.Middlewares->begin(), Opts.Middlewares->end());
    client_opts.Middlewares = std::move(merged);
  } else {
    // The provider's timeouts and TLS settings apply only when the caller passes no options; they
    // are not merged into options that were given.
    client_opts.Timeouts = Opts.Timeout;
    client_opts.TLS = Opts.TLS;
    client_opts.Middlewares = Opts.Middlewares;
  }
  if (client_opts.ConfigureMiddleware && Opts.ConfigureMiddleware) {
    client_opts.ConfigureMiddleware = [first = client_opts.ConfigureMiddleware,
                                       second = Opts.ConfigureMiddleware](const Options& o,
                                                                          MiddlewareList l) {
      // The client's hook runs first, and the provider's hook receives its result, so the provider
      // has the last word on the list.
      return second(o, first(o, std::move(l)));
    };
  } else if (Opts.ConfigureMiddleware) {
    client_opts.ConfigureMiddleware = Opts.ConfigureMiddleware;
  }
  // The transport is immutable once built, so the provider's TLS and transport hooks run on the
  // settings just before it is built, after the client's own transport hook.
  client_opts.ConfigureTransport =
      [own = client_opts.ConfigureTransport, tls_hook = Opts.ConfigureTLSConfig,
       transport_hook = Opts.ConfigureTransport](const Options& o, TransportSettings& s) {
        if (own) own(o, s);
        if (tls_hook) tls_hook(o, s.TLS);
        if (transport_hook) transport_hook(o, s);
      };
  auto client = httpclient::New(client_opts);
  if (!client) return client;
  // Runs after the client's own hook, which New has already called. It receives the merged options
  // without the defaults, since New completes a copy of its own.
  if (Opts.ConfigureClient) Opts.ConfigureClient(client_opts, **client);
  return client;
}

}  // namespace cv::httpclient
