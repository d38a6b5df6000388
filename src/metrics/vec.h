// Metric vectors: one family of a name, a help text and fixed label names, holding one live
// series per combination of label values. A vector is a Collector; register it once in a
// Registry. A family without label names has its single series from the start, so it is shown
// (with 0) before its first update; a labelled family shows only the series used so far.
//
// Series live as long as their vector and never move: callers on a hot path may keep the reference
// that WithLabelValues returns and update it without any lookup. The lookup itself takes a
// reader lock that threads do not contend on; only the first use of a label combination takes
// the writer lock.
#pragma once

#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "metrics/family.h"
#include "metrics/series.h"

namespace cv::metrics {

struct Opts {
  std::string ns;  // namespace
  std::string subsystem;
  std::string name;
  std::string help;
};

struct HistogramOpts {
  Opts opts;
  std::vector<double> buckets;  // ascending upper bounds; empty means DefBuckets()
};

// 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10 (seconds): the usual defaults.
std::vector<double> DefBuckets();
// start, start*factor, ... (`count` bounds). Throws ProgrammingError unless start > 0,
// factor > 1 and count >= 1.
std::vector<double> ExponentialBuckets(double start, double factor, int count);

namespace detail {

// A reader-writer lock for lookups that are almost always reads: a reader takes only the stripe
// of its thread, so readers on many threads do not all write one cache line; a writer (the first
// use of a label combination) takes every stripe.
class StripedSharedMutex {
 public:
  void lock_shared() { stripes_[ThreadCell()].mu.lock_shared(); }
  void unlock_shared() { stripes_[ThreadCell()].mu.unlock_shared(); }
  void lock() {
    for (Stripe& s : stripes_) s.mu.lock();
  }
  void unlock() {
    for (Stripe& s : stripes_) s.mu.unlock();
  }

 private:
  struct alignas(kCacheLine) Stripe {
    std::shared_mutex mu;
  };
  std::array<Stripe, kCells> stripes_;
};

// The shared part of all vectors; `Series` is Counter, Gauge or Histogram.
template <class Series>
class Vec : public Collector {
 public:
  Vec(const Vec&) = delete;
  Vec& operator=(const Vec&) = delete;

  // The series of these label values, in the order of the label names, created on first use.
  // Throws ProgrammingError when the number of values differs from the number of names. A value
  // that is not valid UTF-8 has its bad bytes replaced by U+FFFD, since the text format cannot
  // carry it and outside input must not break collection.
  Series& WithLabelValues(std::span<const std::string_view> values);
  Series& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  const std::vector<std::string>& LabelNames() const { return label_names_; }

  std::vector<std::string> Describe() const override { return {name_}; }
  void Collect(std::vector<MetricFamily>& out) const override;

 protected:
  // Throws ProgrammingError for an invalid metric or label name or a repeated label name.
  Vec(MetricType type, const Opts& opts, std::vector<std::string> label_names,
      std::function<std::unique_ptr<Series>()> make_series);
  ~Vec() override = default;

 private:
  struct Entry {
    std::vector<std::string> values;
    std::unique_ptr<Series> series;
  };

  MetricType type_;
  std::string name_;
  std::string help_;
  std::vector<std::string> label_names_;
  std::function<std::unique_ptr<Series>()> make_series_;
  mutable StripedSharedMutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
};

}  // namespace detail

class CounterVec final : public detail::Vec<Counter> {
 public:
  CounterVec(const Opts& opts, std::vector<std::string> label_names);
};

class GaugeVec final : public detail::Vec<Gauge> {
 public:
  GaugeVec(const Opts& opts, std::vector<std::string> label_names);
};

class HistogramVec final : public detail::Vec<Histogram> {
 public:
  // Throws ProgrammingError for bounds that are not strictly ascending, or for a label "le".
  // A final +Inf bound is dropped: the +Inf bucket is always there.
  HistogramVec(const HistogramOpts& opts, std::vector<std::string> label_names);
};

}  // namespace cv::metrics
