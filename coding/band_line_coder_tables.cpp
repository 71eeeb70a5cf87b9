// Constant tables of the band-index and spectral-line coders.
#include <array>
#include <cstddef>

#include "coding/band_line_coder.h"

namespace {

// The four line class tables are step functions of the line number, each
// given by the lines at which it steps:
//   kLineClassA[i] = i - (entries of kLineStepsA that are <= i)
//   kLineClassB[i] = entries of kLineStepsB that are <= i
//   kLineClassC[i] = entries of kLineStepsC that are <= i
//   kLineClassD[i] = i - (entries of kLineStepsD that are <= i) for i < 412, else 269
constexpr int kLineStepsA[] = {
    41, 46, 241, 266, 271, 273, 279, 287, 293, 299, 311, 319, 341, 343, 358, 365, 372, 374, 376,
    394, 402, 408, 418, 423, 440, 451, 458, 468, 469, 483, 490, 491, 494, 497, 499, 506, 507, 511,
    515, 517, 519, 529, 531, 538, 544, 545, 547, 549, 554, 555, 557, 558, 560, 563, 566, 568, 571,
    573, 576, 578, 580, 586, 587, 593, 601, 606, 611, 613, 620, 625, 626, 631, 632, 634, 635, 637,
    639, 640, 641, 644, 648, 650, 652, 653, 660, 661, 662, 665, 675, 676, 684, 687, 690, 694, 697,
    698, 701, 704};
constexpr int kLineStepsB[] = {
    2, 3, 4, 5, 8, 10, 11, 12, 13, 15, 18, 19, 23, 24, 25, 27, 28, 29, 30, 31, 32, 33, 34, 36, 38,
    42, 43, 45, 47, 50, 54, 55, 56, 58, 59, 61, 62, 64, 66, 67, 70, 75, 76, 80, 82, 83, 84, 85, 87,
    91, 93, 96, 99, 100, 101, 104, 106, 108, 109, 115, 116, 117, 120, 124, 130, 132, 133, 136, 139,
    142, 148, 150, 154, 158, 161, 164, 167, 168, 174, 176, 178, 180, 181, 182, 183, 185, 186, 189,
    195, 198, 199, 200, 205, 206, 208, 210, 217, 225, 233, 239, 240, 244, 251, 256, 272, 276, 306,
    318, 337, 345, 361, 363, 372, 382, 386, 391, 410, 412, 424, 427, 429, 458, 463, 473, 507, 516,
    539, 551, 577, 578, 640, 678};
constexpr int kLineStepsC[] = {
    122, 149, 170, 256, 318, 401, 413, 451, 454, 465, 502, 506, 510, 515, 527, 531, 533, 562, 573,
    574, 576, 580, 581, 588, 628, 631, 632, 633, 637, 638, 639, 644, 652, 654, 668};
constexpr int kLineStepsD[] = {
    28, 38, 39, 41, 46, 51, 52, 106, 119, 170, 184, 188, 203, 204, 205, 206, 209, 213, 214, 215,
    228, 229, 230, 235, 236, 244, 247, 250, 253, 258, 259, 260, 261, 262, 264, 266, 268, 269, 270,
    272, 273, 274, 275, 276, 277, 278, 280, 282, 283, 284, 286, 287, 289, 291, 293, 294, 295, 296,
    297, 298, 300, 301, 302, 303, 304, 306, 308, 310, 311, 312, 314, 315, 316, 317, 318, 319, 323,
    324, 325, 326, 328, 330, 332, 334, 336, 339, 340, 342, 343, 344, 346, 347, 348, 349, 350, 352,
    353, 354, 355, 356, 357, 360, 362, 363, 364, 365, 366, 367, 368, 369, 370, 371, 372, 373, 374,
    375, 376, 377, 378, 379, 380, 381, 383, 385, 386, 387, 390, 391, 392, 393, 394, 395, 396, 398,
    400, 401, 402, 403, 404, 405, 406, 407, 408};
constexpr int kLineClassDFlatFrom = 412;
constexpr int kLineClassDFlat = 269;

template <std::size_t N>
constexpr int CountAtMost(const int (&steps)[N], int i) {
  int n = 0;
  for (int s : steps) n += s <= i;
  return n;
}

template <class T, class Rule>
constexpr std::array<T, vosk::kLineClassEntries> BuildLineClass(Rule rule) {
  std::array<T, vosk::kLineClassEntries> table{};
  for (int i = 0; i < vosk::kLineClassEntries; ++i) table[i] = static_cast<T>(rule(i));
  return table;
}

}  // namespace

const uint8_t kBandDeltaClass[24] = {0, 1, 2, 2, 2, 3, 4, 4, 4, 4, 5, 5, 5, 5, 5, 6, 7, 7, 8, 8, 8, 9, 9, 9};
const uint8_t kProbClass[17] = {0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 10, 10};

// Defined constexpr (after the extern declarations of the header) so that the
// ranges below are checked when the program is built.
constexpr std::array<uint16_t, vosk::kLineClassEntries> kLineClassA =
    BuildLineClass<uint16_t>([](int i) { return i - CountAtMost(kLineStepsA, i); });
constexpr std::array<uint8_t, vosk::kLineClassEntries> kLineClassB =
    BuildLineClass<uint8_t>([](int i) { return CountAtMost(kLineStepsB, i); });
constexpr std::array<uint8_t, vosk::kLineClassEntries> kLineClassC =
    BuildLineClass<uint8_t>([](int i) { return CountAtMost(kLineStepsC, i); });
constexpr std::array<uint16_t, vosk::kLineClassEntries> kLineClassD = BuildLineClass<uint16_t>(
    [](int i) { return i < kLineClassDFlatFrom ? i - CountAtMost(kLineStepsD, i) : kLineClassDFlat; });

// The context indices rely on these ranges (the array sizes of the model groups).
static_assert(kLineClassA[703] == 606 && kLineClassA[704] == 606, "kLineClassA runs 0..606");
static_assert(kLineClassB[704] == 132, "kLineClassB runs 0..132");
static_assert(kLineClassC[704] == 35, "kLineClassC runs 0..35");
static_assert(kLineClassD[411] == 268 && kLineClassD[412] == 269 && kLineClassD[704] == 269,
              "kLineClassD runs 0..269");

const FixedRateData kBandZeroRates[2] = {{446, 834}, {661, 384}};
const FixedRateData kLineZeroRates[2][2] = {{{978, 1115}, {548, 1464}}, {{1046, 598}, {2212, 1460}}};

const FixedRateData kBandEscapeRates[32] = {
    {0, 0},      {1724, 896},  {8322, 1280}, {18724, 3264}, {26214, 4160}, {18078, 1179}, {32768, 0},
    {16384, 40}, {16384, 40},  {16384, 40},  {16384, 40},   {16384, 40},   {16384, 40},   {16384, 40},
    {16384, 40}, {16384, 40},  {16384, 40},  {16384, 40},   {16384, 40},   {16384, 40},   {16384, 40},
    {16384, 40}, {16384, 40},  {16384, 40},  {16384, 40},   {16384, 40},   {16384, 40},   {16384, 40},
    {16384, 40}, {16384, 40},  {16384, 40},  {16384, 40}};
const FixedRateData kLineEscapeRates[32] = {
    {0, 0},      {1456, 1033}, {2404, 808},  {6553, 904},  {15420, 2049}, {26214, 3104}, {16384, 40},
    {16384, 40}, {16384, 40},  {16384, 40},  {16384, 40},  {16384, 40},   {16384, 40},   {16384, 40},
    {16384, 40}, {16384, 40},  {16384, 40},  {16384, 40},  {16384, 40},   {16384, 40},   {16384, 40},
    {16384, 40}, {16384, 40},  {16384, 40},  {16384, 40},  {16384, 40},   {16384, 40},   {16384, 40},
    {16384, 40}, {16384, 40},  {16384, 40},  {16384, 40}};
