#include "coding/quantizer.h"
#include <gtest/gtest.h>
TEST(Quantizer, Placeholder) {}
