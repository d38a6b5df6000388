/*
 * Turns span contexts and baggage into carrier headers and back. Each format is a stateless class
 * behind a shared instance, and a composite chains several of them, passing the context that one
 * returns on to the next. The extractors check a header in full before they build a new context,
 * so a refused header leaves the given one as it was. The helpers above each class hold its
 * grammar, and the factory at the end picks formats by name.
 */
#include "tracing/propagation.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/strings.h"
#include "core/url.h"
#include "tracing/span.h"

namespace cv::tracing {

namespace {

constexpr std::string_view kTraceParent = "traceparent";
constexpr std::string_view kTraceState = "tracestate";
constexpr std::string_view kBaggage = "baggage";
constexpr std::string_view kUberTraceId = "uber-trace-id";

constexpr size_t kMaxTraceStateMembers = 32;
constexpr size_t kMaxBaggageMembers = 64;
constexpr size_t kMaxBaggageBytes = 8192;

struct BaggageKey {
  using Type = Baggage;
};

bool isOws(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && isOws(s.front())) s.remove_prefix(1);
  while (!s.empty() && isOws(s.back())) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // The Jaeger extractor runs isLowerHex first, so this result never enters its sum.
  return -1;
}

bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ---- tracestate ----

bool isKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' ||
         c == '/';
}

// Two forms: a plain key of up to 256 characters that starts with a letter, or tenant@system with
// at most 241 + 1 + 14 = 256, where the tenant may also start with a digit. The split is at the
// first '@'; a second one lands in the system part, where isKeyChar refuses it.
bool validTraceStateKey(std::string_view key) {
  const size_t at = key.find('@');
  if (at == std::string_view::npos) {
    return !key.empty() && key.size() <= 256 && key[0] >= 'a' && key[0] <= 'z' &&
           std::all_of(key.begin(), key.end(), isKeyChar);
  }
  const std::string_view tenant = key.substr(0, at);
  const std::string_view system = key.substr(at + 1);
  return !tenant.empty() && tenant.size() <= 241 && !system.empty() && system.size() <= 14 &&
         ((tenant[0] >= 'a' && tenant[0] <= 'z') || (tenant[0] >= '0' && tenant[0] <= '9')) &&
         system[0] >= 'a' && system[0] <= 'z' &&
         std::all_of(tenant.begin(), tenant.end(), isKeyChar) &&
         std::all_of(system.begin(), system.end(), isKeyChar);
}

bool validTraceStateValue(std::string_view value) {
  if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
  // Since a member is cut at its first '=', "a=b=c" arrives here as "b=c" and is refused.
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7e && c != ',' && c != '='; });
}

// The normalised list, or "" when the header breaks the grammar: a bad tracestate must not cost
// the traceparent that came with it.
std::string parseTraceState(std::string_view header) {
  std::vector<std::string_view> members;
  std::vector<std::string_view> keys;
  for (std::string_view member : Split(header, ",")) {
    member = trimOws(member);
    // Empty pieces are skipped and don't count towards the limit: "a=1,, b=2" comes out as
    // "a=1,b=2".
    if (member.empty()) continue;
    const size_t eq = member.find('=');
    if (eq == std::string_view::npos) return {};
    const std::string_view key = member.substr(0, eq);
    if (!validTraceStateKey(key) || !validTraceStateValue(member.substr(eq + 1))) return {};
    // A repeated key drops the whole list, unlike baggage, where the later member wins.
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return {};
    keys.push_back(key);
    members.push_back(member);
    // Checked after the push, so 32 members pass and the 33rd discards the list.
    if (members.size() > kMaxTraceStateMembers) return {};
  }
  std::string out;
  for (std::string_view m : members) {
    if (!out.empty()) out.push_back(',');
    out.append(m);
  }
  return out;
}

class TraceContext final : public TextMapPropagator {
 public:
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    const SpanContext sc = SpanContextFromContext(ctx);
    if (!sc.IsValid()) return;
    // Only the two low flag bits are sent, the same two that Extract keeps. A sampled span with no
    // other flag ends in "-01".
    carrier.Set(kTraceParent, fmt::format("00-{}-{}-{:02x}", sc.TraceIdHex(), sc.SpanIdHex(),
                                          sc.trace_flags() & 0x03));
    if (!sc.trace_state().empty()) carrier.Set(kTraceState, sc.trace_state());
  }

  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    const std::string header = carrier.Get(kTraceParent);
    // version "-" trace-id "-" parent-id "-" flags: 2 + 1 + 32 + 1 + 16 + 1 + 2.
    if (header.size() < 55) return ctx;
    const std::string_view h = header;
    // The offsets follow from the field widths: 2, then 2 + 1 + 32 = 35, then 35 + 1 + 16 = 52.
    // The length check above has to come first, as these index without a bounds check.
    if (h[2] != '-' || h[35] != '-' || h[52] != '-') return ctx;
    const std::string_view version = h.substr(0, 2);
    if (!isLowerHex(version) || version == "ff") return ctx;
    // Version 00 has exactly 55 characters. A later version may be longer, provided the extra part
    // starts with '-', and its known fields are still read.
    if (version == "00" ? h.size() != 55 : (h.size() > 55 && h[55] != '-')) return ctx;
    TraceId trace_id{};
    SpanId span_id{};
    uint8_t flags[1];
    if (!ParseLowerHex(h.substr(3, 32), trace_id) || !ParseLowerHex(h.substr(36, 16), span_id) ||
        !ParseLowerHex(h.substr(53, 2), flags)) {
      return ctx;
    }
    // Flags "04" are refused in version 00; a later version gets its unknown bits masked off below
    // instead.
    if (version == "00" && flags[0] > 0x03) return ctx;
    SpanContext sc(trace_id, span_id, static_cast<uint8_t>(flags[0] & 0x03),
                   parseTraceState(carrier.Get(kTraceState)), true);
    // Well-formed hex is not enough, since all-zero ids parse too; W3C trace context calls those
    // invalid.
    if (!sc.IsValid()) return ctx;
    return ContextWithRemoteSpanContext(ctx, std::move(sc));
  }

  std::vector<std::string> Fields() const override {
    return {std::string(kTraceParent), std::string(kTraceState)};
  }
};

// ---- baggage ----

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Printable ASCII without space, '"', ',', ';' and '\'. The comma and semicolon must stay out
// because they separate members and properties. '=' is allowed, so a value may contain it.
bool isBaggageOctet(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == 0x21 || (u >= 0x23 && u <= 0x2b) || (u >= 0x2d && u <= 0x3a) ||
         (u >= 0x3c && u <= 0x5b) || (u >= 0x5d && u <= 0x7e);
}

bool validToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

std::optional<std::string> decodeBaggageValue(std::string_view s) {
  // '%' and the hex digits are baggage octets too, so one check covers the escapes' bytes.
  if (!std::all_of(s.begin(), s.end(), isBaggageOctet)) return std::nullopt;
  auto out = url::PathUnescape(s);
  // Escapes can produce any byte, so UTF-8 is checked on the decoded text, not on the header.
  if (!out || !ValidUtf8(*out)) return std::nullopt;
  return out;
}

std::string encodeBaggageValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    // '%' is a legal octet but has to be escaped, or decoding would take it for the start of an
    // escape: "50% x" becomes "50%25%20x".
    if (isBaggageOctet(c) && c != '%') {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

bool validProperties(std::string_view props) {
  for (std::string_view prop : Split(props, ";")) {
    prop = trimOws(prop);
    const size_t eq = prop.find('=');
    // Without '=' the count is npos and substr takes the whole property, so a bare key such as
    // "secure" passes.
    if (!validToken(trimOws(prop.substr(0, eq)))) return false;
    if (eq != std::string_view::npos && !decodeBaggageValue(trimOws(prop.substr(eq + 1)))) {
      return false;
    }
  }
  return true;
}

std::optional<Baggage> parseBaggage(std::string_view header) {
  // Measured on the raw header before any splitting, which bounds the work done for one request.
  if (header.size() > kMaxBaggageBytes) return std::nullopt;
  Baggage out;
  for (std::string_view member : Split(header, ",")) {
    std::string_view properties;
    // Properties are cut off before '=' is looked for, so "k;p=v" is refused for lacking a value
    // instead of being read with the key "k;p".
    if (const size_t semi = member.find(';'); semi != std::string_view::npos) {
      properties = trimOws(member.substr(semi + 1));
      member = member.substr(0, semi);
      if (!validProperties(properties)) return std::nullopt;
    }
    const size_t eq = member.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = trimOws(member.substr(0, eq));
    if (!validToken(key)) return std::nullopt;
    auto value = decodeBaggageValue(trimOws(member.substr(eq + 1)));
    if (!value) return std::nullopt;
    auto same =
        std::find_if(out.begin(), out.end(), [&](const BaggageMember& m) { return m.key == key; });
    // The last duplicate wins and moves to the end: "a=1,b=2,a=3" gives b=2, a=3. Erasing before
    // the push also means the limit below counts distinct keys.
    if (same != out.end()) out.erase(same);
    out.push_back({std::string(key), std::move(*value), std::string(properties)});
    if (out.size() > kMaxBaggageMembers) return std::nullopt;
  }
  return out;
}

class BaggageFormat final : public TextMapPropagator {
 public:
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    const Baggage& baggage = BaggageFromContext(ctx);
    if (baggage.empty()) return;
    std::string header;
    for (const BaggageMember& m : baggage) {
      if (!header.empty()) header.push_back(',');
      header += m.key;
      header.push_back('=');
      header += encodeBaggageValue(m.value);
      if (!m.properties.empty()) {
        header.push_back(';');
        // Written as they are: parsing validated the properties but kept them encoded, so encoding
        // here would escape them twice.
        header += m.properties;
      }
    }
    carrier.Set(kBaggage, std::move(header));
  }

  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    const std::string header = carrier.Get(kBaggage);
    if (header.empty()) return ctx;
    auto baggage = parseBaggage(header);
    if (!baggage || baggage->empty()) return ctx;
    return ContextWithBaggage(ctx, std::move(*baggage));
  }

  std::vector<std::string> Fields() const override { return {std::string(kBaggage)}; }
};

// ---- Jaeger ----

// Left-pads a hexadecimal id of at most 2 * out.size() lower-case digits.
bool parsePaddedHex(std::string_view text, std::span<uint8_t> out) {
  // The length check also protects the subtraction below, which is unsigned and would wrap for a
  // longer text. For an 8-byte id, "1a" is padded with 14 zeros.
  if (text.empty() || text.size() > out.size() * 2 || !isLowerHex(text)) return false;
  std::string padded(out.size() * 2 - text.size(), '0');
  padded.append(text);
  return ParseLowerHex(padded, out);
}

class JaegerFormat final : public TextMapPropagator {
 public:
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    const SpanContext sc = SpanContextFromContext(ctx);
    if (!sc.IsValid()) return;
    carrier.Set(kUberTraceId, fmt::format("{}:{}:0:{}", sc.TraceIdHex(), sc.SpanIdHex(),
                                          sc.IsSampled() ? "1" : "0"));
  }

  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    const std::string header = carrier.Get(kUberTraceId);
    if (header.empty()) return ctx;
    const std::vector<std::string_view> parts = Split(header, ":");
    // The third field, the parent span id, has to be present but its content is not looked at;
    // Inject writes 0 there.
    if (parts.size() != 4) return ctx;
    TraceId trace_id{};
    SpanId span_id{};
    if (!parsePaddedHex(parts[0], trace_id) || !parsePaddedHex(parts[1], span_id)) return ctx;
    const std::string_view flags_text = parts[3];
    if (flags_text.empty() || flags_text.size() > 2 || !isLowerHex(flags_text)) return ctx;
    int flags = 0;
    for (char c : flags_text) flags = flags * 16 + hexValue(c);
    // Only the lowest bit survives: "3" counts as sampled, "10" is 16 and does not.
    SpanContext sc(trace_id, span_id, (flags & 0x01) ? kFlagSampled : 0, {}, true);
    if (!sc.IsValid()) return ctx;
    return ContextWithRemoteSpanContext(ctx, std::move(sc));
  }

  std::vector<std::string> Fields() const override { return {std::string(kUberTraceId)}; }
};

class Composite final : public TextMapPropagator {
 public:
  explicit Composite(std::vector<PropagatorPtr> parts) : parts_(std::move(parts)) {}
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    for (const auto& p : parts_) p->Inject(ctx, carrier);
  }
  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    Context out = ctx;
    // A format that finds nothing returns its input, so what earlier ones extracted is kept.
    for (const auto& p : parts_) out = p->Extract(out, carrier);
    return out;
  }
  std::vector<std::string> Fields() const override {
    std::vector<std::string> fields;
    for (const auto& p : parts_) {
      // Names are joined without removing duplicates, so a format listed twice reports its keys
      // twice.
      for (std::string& f : p->Fields()) fields.push_back(std::move(f));
    }
    return fields;
  }

 private:
  std::vector<PropagatorPtr> parts_;
};

}  // namespace

std::string MapCarrier::Get(std::string_view key) const {
  // A scan instead of a map lookup, because the constructors store keys as given and these may
  // contain upper case.
  for (const auto& [k, v] : values_) {
    if (EqualFold(k, key)) return v;
  }
  return {};
}

void MapCarrier::Set(std::string_view key, std::string value) {
  for (auto it = values_.begin(); it != values_.end();) {
    // Removes every spelling of the key, so Get cannot find an old value ahead of the new one.
    it = EqualFold(it->first, key) ? values_.erase(it) : std::next(it);
  }
  values_.emplace(ToLower(key), std::move(value));
}

std::vector<std::string> MapCarrier::Keys() const {
  std::vector<std::string> keys;
  for (const auto& [k, v] : values_) {
    // The multimap is sorted, so equal keys are neighbours and comparing with the last one is
    // enough.
    if (keys.empty() || keys.back() != k) keys.push_back(k);
  }
  return keys;
}

Context ContextWithBaggage(const Context& ctx, Baggage baggage) {
  return ctx.WithValue<BaggageKey>(std::move(baggage));
}

// Returns a reference into the value held by ctx, or to a shared empty list, so don't keep it
// longer than the context.
const Baggage& BaggageFromContext(const Context& ctx) {
  static const Baggage kEmpty;
  const Baggage* baggage = ctx.Value<BaggageKey>();
  return baggage != nullptr ? *baggage : kEmpty;
}

PropagatorPtr TraceContextPropagator() {
  static const PropagatorPtr p = std::make_shared<TraceContext>();
  return p;
}
PropagatorPtr BaggagePropagator() {
  static const PropagatorPtr p = std::make_shared<BaggageFormat>();
  return p;
}
PropagatorPtr JaegerPropagator() {
  static const PropagatorPtr p = std::make_shared<JaegerFormat>();
  return p;
}
PropagatorPtr CompositePropagator(std::vector<PropagatorPtr> propagators) {
  return std::make_shared<Composite>(std::move(propagators));
}

Result<PropagatorPtr> NewTextMapPropagator(std::string_view names) {
  std::vector<PropagatorPtr> parts;
  for (std::string_view name : Split(names, ",")) {
    if (name.empty()) continue;
    // Names must match exactly, including case. Naming "w3c" gives trace context alone; baggage
    // comes only with the default below.
    if (name == "w3c") {
      parts.push_back(TraceContextPropagator());
    } else if (name == "jaeger") {
      parts.push_back(JaegerPropagator());
    } else {
      return Unexpected(
          NewError(fmt::format("unsupported OpenTelemetry propagator: {}", Quote(name))));
    }
  }
  if (parts.empty()) return CompositePropagator({TraceContextPropagator(), BaggagePropagator()});
  // A single format needs no composite around it; ",jaeger," ends up here.
  if (parts.size() == 1) return parts.front();
  return CompositePropagator(std::move(parts));
}

}  // namespace cv::tracing
