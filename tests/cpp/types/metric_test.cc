/*
 * Pins how Metric converts to and from bytes, exact names and typed options, and how it measures
 * distance. Distances take two steps: distance_for_comparison gives a value to order by, and
 * comparison_to_actual turns it into the reported one. The tests share no state.
 */
#include "types/metric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace kelvara {
namespace {

TEST(Metric, BytesAndNames) {
  struct Case {
    Metric metric;
    std::uint8_t byte;
    const char* name;
  };
  for (const Case& c : {Case{Metric::L2, 0, "L2"}, Case{Metric::Cosine, 1, "Cosine"},
                        Case{Metric::InnerProduct, 2, "InnerProduct"}}) {
    EXPECT_EQ(c.metric.to_byte(), c.byte);
    EXPECT_EQ(Metric::from_byte(c.byte), c.metric);
    EXPECT_EQ(c.metric.name(), c.name);
    EXPECT_EQ(Metric::from_name(c.name), c.metric);
  }
  // Unknown bytes fall back to L2, whereas an unknown name yields an empty optional.
  EXPECT_EQ(Metric::from_byte(3), Metric::L2);
  EXPECT_EQ(Metric::from_byte(255), Metric::L2);
  // Unlike parse, from_name matches case exactly.
  EXPECT_FALSE(Metric::from_name("l2").has_value());
  EXPECT_FALSE(Metric::from_name("").has_value());
}

TEST(Metric, ParseIsCaseInsensitiveAndKeepsTheNameInErrors) {
  struct Case {
    const char* name;
    Metric expected;
  };
  for (const Case& c : {Case{"COSINE", Metric::Cosine}, Case{"DOT", Metric::InnerProduct}, Case{"ip", Metric::InnerProduct},
                        Case{"iP", Metric::InnerProduct}, Case{"Euclidean", Metric::L2}, Case{"L2", Metric::L2}}) {
    auto m = Metric::parse(c.name);
    ASSERT_TRUE(m.ok()) << c.name;
    EXPECT_EQ(*m, c.expected) << c.name;
  }
  // The dotted capital I lower-cases to "i" plus a combining dot, never "ip".
  for (const char* bad : {"euclid", "l1", "", " l2", "L2 ", "cos", "inner_product", "\xC4\xB0P", "COSINUS"}) {
    // Input is neither trimmed nor matched by prefix, and the error quotes it unchanged.
    auto m = Metric::parse(bad);
    ASSERT_FALSE(m.ok()) << bad;
    EXPECT_EQ(m.error().message(), std::string("Unknown metric: '") + bad + "'. Valid: l2, euclidean, cosine, dot, ip");
  }
  // Every metric's option name parses back to it.
  for (const Metric m : {Metric::L2, Metric::Cosine, Metric::InnerProduct})
    EXPECT_EQ(*Metric::parse(m.option_name()), m) << m.option_name();
}

TEST(Metric, DistanceRules) {
  const std::vector<float> origin = {0, 0}, p = {3, 4}, q = {1, 2};
  const Metric l2 = Metric::L2, cosine = Metric::Cosine, ip = Metric::InnerProduct;
  // L2 compares squared distances, 3*3 + 4*4 = 25; the root is taken only in comparison_to_actual.
  EXPECT_EQ(l2.distance_for_comparison(origin, p), 25.0f);
  EXPECT_EQ(l2.comparison_to_actual(25.0f), 5.0f);
  EXPECT_EQ(l2.comparison_to_actual(4.0f), 2.0f);
  EXPECT_EQ(l2.distance_for_comparison(p, p), 0.0f);
  // The product 1*3 + 2*4 = 11 is negated so that larger products order first, and the sign stays
  // in the reported value.
  EXPECT_EQ(ip.comparison_to_actual(ip.distance_for_comparison(q, p)), -11.0f);
  EXPECT_EQ(cosine.comparison_to_actual(0.25f), 0.25f);
  EXPECT_EQ(ip.comparison_to_actual(-3.0f), -3.0f);
  // A zero vector on either side has no direction, so the result is NaN.
  EXPECT_TRUE(std::isnan(cosine.distance_for_comparison(origin, p)));
  EXPECT_TRUE(std::isnan(cosine.distance_for_comparison(p, origin)));
  // The norm passed in is used as given: 0 yields NaN although p is not zero.
  EXPECT_TRUE(std::isnan(cosine.distance_for_comparison_precomputed(p, q, 0.0f)));
  const float norm = std::sqrt(25.0f);
  // The norm belongs to the first argument, p: 1 - 11 / (5 * 2.236) is about 0.016.
  EXPECT_EQ(cosine.distance_for_comparison_precomputed(p, q, norm),
            1.0f - 11.0f / (norm * std::sqrt(5.0f)));
  // L2 ignores the norm, so 0 does no harm here.
  EXPECT_EQ(l2.distance_for_comparison_precomputed(origin, p, 0.0f), 25.0f);
}

}  // namespace
}  // namespace kelvara
