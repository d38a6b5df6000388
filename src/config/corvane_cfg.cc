/*
 * Gives typed access to the string settings that the host sends. The accessors of CorvaneCfg look
 * a key up through find or Get, parse it with the helpers above them and return either a value or
 * an error that names the setting. Equal, Diff and ProxyHash compare or fingerprint whole
 * configurations, and the last two functions carry a configuration through a Context. Parsing
 * happens anew at each call, so a bad value is reported only by the accessor that reads it.
 */
#include "config/corvane_cfg.h"

#include <cstdlib>
#include <limits>
#include <optional>
#include <simdjson.h>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "config/split_internal.h"
#include "core/strings.h"
#include "log/log.h"

namespace cv::config {
namespace {

// Key type under which the Context stores the configuration. Being local to this source file, it
// can be named only by the two context functions at the end.
struct ConfigKey {
  using Type = CorvaneCfgPtr;
};

// Decimal with an optional sign and nothing else, as the host writes integers; the error text says
// whether the syntax or the range was wrong.
Result<int64_t> parseInt64(std::string_view text) {
  auto syntax = [&] {
    return Unexpected(NewError(fmt::format("parsing {}: invalid syntax", Quote(text))));
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Catches the empty text as well as a lone sign.
  if (digits.empty()) return syntax();
  // Accumulate as a negative number so that the most negative value fits.
  int64_t value = 0;
  // Overflow is noted rather than returned at once, so that a bad character further on is still
  // reported as a syntax error: twenty nines followed by 'x' is invalid syntax, not out of range.
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With value
    // -922337203685477580, digit 8 gives the limit -922337203685477580 and is accepted, landing
    // exactly on the minimum; digit 9 gives -922337203685477579 and is flagged.
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) overflow = true;
    if (!overflow) value = value * 10 - digit;
  }
  // Without a minus sign, 9223372036854775808 accumulates to the minimum, whose negation does not
  // fit, so it is out of range too.
  if (overflow || (!negative && value == std::numeric_limits<int64_t>::min())) {
    return Unexpected(NewError(fmt::format("parsing {}: value out of range", Quote(text))));
  }
  return negative ? value : -value;
}

Result<bool> parseBool(std::string_view text) {
  if (std::optional<bool> b = ParseBool(text)) return *b;
  return Unexpected(NewError(fmt::format("parsing {}: invalid syntax", Quote(text))));
}

// Copies the pieces into strings of their own, so the result does not depend on the lifetime of
// `text`.
std::vector<std::string> splitToStrings(std::string_view text, char sep) {
  std::vector<std::string> out;
  for (std::string_view piece : internal::SplitAll(text, sep)) out.emplace_back(piece);
  return out;
}

// Reads a flat JSON object whose values are strings. A null document gives an empty map, a null
// member an empty string, and a repeated key keeps its last value; any other member type fails the
// whole parse.
Result<std::map<std::string, std::string>> parseStringObject(std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = parser.parse(text.data(), text.size()).get(root)) {
    return Unexpected(NewError(simdjson::error_message(err)));
  }
  std::map<std::string, std::string> attrs;
  if (root.is_null()) return attrs;
  simdjson::dom::object object;
  if (root.get(object) != simdjson::SUCCESS) {
    return Unexpected(NewError("value is not a JSON object"));
  }
  for (auto field : object) {
    std::string key(field.key);
    if (field.value.is_null()) {
      attrs.insert_or_assign(std::move(key), std::string());
      continue;
    }
    std::string_view value;
    if (field.value.get(value) != simdjson::SUCCESS) {
      return Unexpected(NewError(fmt::format("value of {} is not a string", Quote(key))));
    }
    // The view points into the parser's buffer, which dies with this function, hence the copy.
    attrs.insert_or_assign(std::move(key), std::string(value));
  }
  return attrs;
}

// Base64 of exactly three bytes: four characters, no padding.
std::string base64Of3(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Packs the bytes into 24 bits, then reads them as four 6-bit indexes from the top. The uint8_t
  // casts keep bytes of 0x80 and above from being sign-extended. "Man" gives 19, 22, 5, 46, which
  // is "TWFu".
  const uint32_t n = (uint32_t(uint8_t(bytes[0])) << 16) | (uint32_t(uint8_t(bytes[1])) << 8) |
                     uint32_t(uint8_t(bytes[2]));
  std::string out;
  for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(n >> shift) & 63]);
  return out;
}

// The label is the text after BEGIN in the armour line; the bytes are the decoded body.
struct PemBlock {
  std::string label;
  std::string bytes;
};

// The first PEM block of text, or nothing. OpenSSL's error queue is thread-local; it is cleared so
// that a failed decode here cannot surface in an unrelated TLS call on the same thread.
std::optional<PemBlock> decodeFirstPem(std::string_view text) {
  // The BIO reads `text` in place without copying it, so it must not outlive the view; the
  // unique_ptr frees it on every return path.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), int(text.size())),
                                                &BIO_free);
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  ERR_clear_error();
  if (ok != 1) return std::nullopt;
  // On success OpenSSL hands over three buffers that the caller must free, so label and body are
  // copied out first. On failure there is nothing to free.
  PemBlock block{name, std::string(reinterpret_cast<const char*>(data), size_t(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

}  // namespace

// One shared error object, which OpenFeature attaches as a cause so that a caller can tell a
// missing provider from a malformed setting.
const Error& OpenFeatureProviderDiscoveryNotConfigured() {
  static const Error err = NewError("OpenFeature provider discovery not configured");
  return err;
}

// Null means the key is absent, which the accessors can thus tell from an empty value. The pointer
// refers to the stored string and must not outlive this configuration.
const std::string* CorvaneCfg::find(std::string_view key) const {
  auto it = config_.find(key);
  return it != config_.end() ? &it->second : nullptr;
}

// Treats an absent key like an empty value; use find where the difference matters.
std::string CorvaneCfg::Get(std::string_view key) const {
  const std::string* value = find(key);
  return value != nullptr ? *value : std::string();
}

namespace {
// A configured value wins even when it is empty, but an empty environment variable counts as
// unset. The key is copied into a string because getenv needs a terminated name, which a view does
// not promise.
Result<std::string> valueOrEnvironment(const std::string* value, std::string_view key,
                                       std::string_view missing) {
  if (value != nullptr) return *value;
  const char* env = std::getenv(std::string(key).c_str());
  if (env != nullptr && *env != '\0') return std::string(env);
  return Unexpected(NewError(std::string(missing)));
}
}  // namespace

Result<std::string> CorvaneCfg::AppURL() const {
  return valueOrEnvironment(find(keys::kAppURL), keys::kAppURL,
                            "app URL not set in config. A more recent version of Corvane may be "
                            "required");
}

Result<int64_t> CorvaneCfg::ConcurrentQueryCount() const {
  const std::string* value = find(keys::kConcurrentQueryCount);
  if (value == nullptr) return Unexpected(NewError("ConcurrentQueryCount not set in config"));
  auto count = parseInt64(*value);
  // The parser's own message is dropped; callers see the same text for bad syntax and for a value
  // out of range.
  if (!count) return Unexpected(NewError("ConcurrentQueryCount cannot be converted to integer"));
  return *count;
}

cv::config::FeatureToggles CorvaneCfg::FeatureToggles() const {
  const std::string* value = find(keys::kFeatureToggles);
  if (value == nullptr || value->empty()) return {};
  return ParseFeatureToggles(*value);
}

// Has no way to report an error: an absent, malformed or out-of-range value reads as 0, so "10k"
// gives 0, not 10.
int64_t CorvaneCfg::ResponseLimit() const {
  const std::string* value = find(keys::kResponseLimit);
  if (value == nullptr) return 0;
  return parseInt64(*value).value_or(0);
}

Result<std::string> CorvaneCfg::UserFacingDefaultError() const {
  const std::string* value = find(keys::kUserFacingDefaultError);
  if (value == nullptr) return Unexpected(NewError("UserFacingDefaultError not set in config"));
  return *value;
}

Result<std::string> CorvaneCfg::PluginAppClientSecret() const {
  return valueOrEnvironment(find(keys::kPluginAppClientSecret), keys::kPluginAppClientSecret,
                            "PluginAppClientSecret not set in config");
}

Result<SQLConfig> CorvaneCfg::SQL() const {
  // Ties a member of SQLConfig to its key and its two error texts, so a new integer setting needs
  // one more table row and no new code.
  struct Field {
    int64_t SQLConfig::*field;
    std::string_view key;
    std::string_view absent;
    std::string_view invalid;
  };
  static constexpr Field kFields[] = {
      {&SQLConfig::DefaultMaxOpenConns, keys::kSQLMaxOpenConnsDefault,
       "SQLDatasourceMaxOpenConnsDefault not set in config",
       "SQLDatasourceMaxOpenConnsDefault config value is not a valid integer"},
      {&SQLConfig::DefaultMaxIdleConns, keys::kSQLMaxIdleConnsDefault,
       "SQLDatasourceMaxIdleConnsDefault not set in config",
       "SQLDatasourceMaxIdleConnsDefault config value is not a valid integer"},
      {&SQLConfig::DefaultMaxConnLifetimeSeconds, keys::kSQLMaxConnLifetimeSecondsDefault,
       "SQLDatasourceMaxConnLifetimeDefault not set in config",
       "SQLDatasourceMaxConnLifetimeDefault config value is not a valid integer"},
      {&SQLConfig::RowLimit, keys::kSQLRowLimit, "RowLimit not set in config",
       "RowLimit in config is not a valid integer"},
  };
  SQLConfig sql;
  // Goes through the table in order and stops at the first problem, so when several settings are
  // wrong the earliest row decides the error. All four are required.
  for (const Field& f : kFields) {
    const std::string* value = find(f.key);
    if (value == nullptr) return Unexpected(NewError(std::string(f.absent)));
    auto number = parseInt64(*value);
    if (!number) return Unexpected(NewError(std::string(f.invalid)));
    sql.*f.field = *number;
  }
  return sql;
}

// The URL decides whether the feature is configured at all; once it is set, the provider type
// becomes mandatory, while cache lifetime and context stay optional and leave the struct's
// defaults when empty.
Result<OpenFeatureConfig> CorvaneCfg::OpenFeature() const {
  OpenFeatureConfig cfg;
  cfg.URL = Get(keys::kOpenFeatureProviderURL);
  if (cfg.URL.empty()) {
    const Error& cause = OpenFeatureProviderDiscoveryNotConfigured();
    return Unexpected(WrapWithText(
        fmt::format("{}: {} is empty or not set. A more recent version of Corvane may be required",
                    cause.Text(), keys::kOpenFeatureProviderURL),
        {cause}));
  }
  cfg.ProviderType = Get(keys::kOpenFeatureProviderType);
  if (cfg.ProviderType.empty()) {
    return Unexpected(
        NewError(fmt::format("{} is empty or not set although {} is set",
                             keys::kOpenFeatureProviderType, keys::kOpenFeatureProviderURL)));
  }

  // The largest whole number of seconds whose nanoseconds fit in a signed 64-bit count.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  const std::string ttl = Get(keys::kOpenFeatureCacheTTL);
  if (!ttl.empty()) {
    auto seconds = parseInt64(ttl);
    if (!seconds) {
      return Unexpected(Wrap(fmt::format("parsing {}, value must be an integer number of seconds: ",
                                         keys::kOpenFeatureCacheTTL),
                             seconds.error()));
    }
    if (*seconds < 0) {
      return Unexpected(
          NewError(fmt::format("parsing {}, value must be a non-negative integer number of seconds",
                               keys::kOpenFeatureCacheTTL)));
    }
    // Must precede the conversion below. The limit works out at 9223372036 seconds; 9223372037 is
    // rejected because its nanoseconds would overflow.
    if (*seconds > kMaxSeconds) {
      return Unexpected(
          NewError(fmt::format("parsing {}, value {} seconds does not fit in a time.Duration",
                               keys::kOpenFeatureCacheTTL, *seconds)));
    }
    cfg.CacheTTL = std::chrono::seconds(*seconds);
  }

  const std::string context = Get(keys::kOpenFeatureContext);
  if (!context.empty()) {
    auto attrs = parseStringObject(context);
    if (!attrs) {
      return Unexpected(
          Wrap(fmt::format("parsing {}, value must be a JSON object of string attributes: ",
                           keys::kOpenFeatureContext),
               attrs.error()));
    }
    cfg.ContextAttrs = *std::move(attrs);
  }
  return cfg;
}

Result<cv::config::Proxy> CorvaneCfg::Proxy() const {
  const std::string* enabled = find(keys::kProxyEnabled);
  // Only the exact text "true" enables the proxy; "TRUE" or "1" gives a default Proxy without an
  // error, and the remaining proxy settings are then not even parsed.
  if (enabled == nullptr || *enabled != "true") return cv::config::Proxy{};

  ClientCfg client;
  const std::string insecure = Get(keys::kProxyAllowInsecure);
  if (!insecure.empty()) {
    auto allow = parseBool(insecure);
    if (!allow) {
      return Unexpected(
          Wrap(fmt::format("parsing {}, value must be a boolean: ", keys::kProxyAllowInsecure),
               allow.error()));
    }
    client.AllowInsecure = *allow;
  }
  const std::string root_ca_vals = Get(keys::kProxyRootCACertVals);
  // Certificate contents are separated by commas, since PEM text contains spaces and line breaks;
  // the file paths further down are separated by spaces.
  if (!root_ca_vals.empty()) client.RootCAsVals = splitToStrings(root_ca_vals, ',');
  client.ClientCert = Get(keys::kProxyClientCert);
  client.ClientCertVal = Get(keys::kProxyClientCertVal);
  client.ClientKey = Get(keys::kProxyClientKey);
  client.ClientKeyVal = Get(keys::kProxyClientKeyVal);
  client.ProxyAddress = Get(keys::kProxyAddress);
  client.ServerName = Get(keys::kProxyServerName);
  // Split without an emptiness test: an unset value gives one empty path, which the proxy client
  // treats as "no file".
  client.RootCAs = splitToStrings(Get(keys::kProxyRootCACert), ' ');
  return cv::config::Proxy{std::move(client)};
}

// The result is const and shared, so holders can keep the same configuration without copying its
// map.
CorvaneCfgPtr NewCorvaneCfg(ConfigMap config) {
  return std::make_shared<const CorvaneCfg>(std::move(config));
}

// Two null pointers are equal, but null differs from a configuration without entries.
bool Equal(const CorvaneCfg* a, const CorvaneCfg* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Config() == b->Config();
}

// Names the keys that were changed, removed or added between the two. With one side null, all keys
// of the other are listed, so null against an empty configuration gives no keys although Equal
// tells them apart.
std::vector<std::string> Diff(const CorvaneCfg* a, const CorvaneCfg* b) {
  std::vector<std::string> keys;
  if (a == nullptr && b == nullptr) return keys;
  if (a == nullptr || b == nullptr) {
    for (const auto& [key, value] : (a != nullptr ? a : b)->Config()) keys.push_back(key);
    return keys;
  }
  for (const auto& [key, value] : a->Config()) {
    auto it = b->Config().find(key);
    if (it == b->Config().end() || it->second != value) keys.push_back(key);
  }
  // Adds just the keys missing from `a`; shared keys were compared in the first loop, so no key is
  // listed twice.
  for (const auto& [key, value] : b->Config()) {
    if (!a->Config().contains(key)) keys.push_back(key);
  }
  return keys;
}

std::string ProxyHash(const CorvaneCfg* cfg) {
  return ProxyHash(cfg, log::Default());
}

// Returns four characters derived from the client key, or an empty string when there is no usable
// key. A null configuration and an absent or empty key are normal and stay silent; a value that is
// present but unusable is logged without its contents.
std::string ProxyHash(const CorvaneCfg* cfg, const log::Logger& logger) {
  if (cfg == nullptr) return {};
  auto key = cfg->Config().find(keys::kProxyClientKeyVal);
  if (key == cfg->Config().end() || key->second.empty()) return {};
  std::optional<PemBlock> block = decodeFirstPem(key->second);
  if (!block) {
    logger.Warn("ProxyHash(): key contents are not PEM-encoded");
    return {};
  }
  // RFC 7468's label of an unencrypted PKCS #8 private key.
  if (block->label != "PRIVATE KEY") {
    logger.Warn("ProxyHash(): key contents are not PEM-encoded private key");
    return {};
  }
  if (block->bytes.size() < 3) {
    logger.Warn("ProxyHash(): key contents too short");
    return {};
  }
  // Takes the tail of the decoded key, as the leading bytes of PKCS #8 are header fields that keys
  // of one kind have in common. The length test above keeps the subtraction from wrapping: 121
  // bytes start at offset 118.
  return base64Of3(std::string_view(block->bytes).substr(block->bytes.size() - 3));
}

// Returns a derived context. A null `cfg` may be stored; reading it back gives the empty
// configuration.
Context WithCorvaneConfig(const Context& ctx, CorvaneCfgPtr cfg) {
  return ctx.WithValue<ConfigKey>(std::move(cfg));
}

// The result is never null, so callers can use it without a test; a missing entry and a stored
// null both lead to the shared empty configuration.
CorvaneCfgPtr CorvaneConfigFromContext(const Context& ctx) {
  const CorvaneCfgPtr* cfg = ctx.Value<ConfigKey>();
  if (cfg != nullptr && *cfg != nullptr) return *cfg;
  // Calls without the host's configuration ask for it on every outgoing request; one shared
  // empty configuration answers them all instead of a new one each time.
  static const CorvaneCfgPtr* empty = new CorvaneCfgPtr(NewCorvaneCfg({}));
  // The object behind this pointer is never deleted, so it stays usable even while other static
  // objects are being destroyed at exit.
  return *empty;
}

}  // namespace cv::config
