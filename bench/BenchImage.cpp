/*
 * Builds pseudo-random images with a chosen share of 0xFF pages, counts the pages or banks holding
 * other bytes, and moves byte vectors to and from disk. Both counts use one scan that differs only
 * in piece size. No state survives a call, and file errors surface as std::runtime_error.
 */
#include "bench/BenchImage.h"

#include <algorithm>
#include <fstream>
#include <numeric>
#include <random>
#include <stdexcept>

namespace Tolvar::bench {

std::vector<uint8_t> makeImage(uint64_t size, unsigned blankPercent, uint64_t seed) {
    // The percentage feeds the seed too, so images differing only in blank share also differ in
    // their data.
    std::mt19937_64 dice(seed * 1000003 + size + blankPercent);
    std::vector<uint8_t> image(size);
    for (uint64_t at = 0; at < size; at += 8) {
        const uint64_t word = dice();
        for (uint64_t i = 0; i < 8 && at + i < size; ++i) image[at + i] = static_cast<uint8_t>(word >> (8 * i));
    }
    const uint64_t pages = size / kPage;
    std::vector<uint64_t> order(pages);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), dice);
    // Adding 50 rounds to nearest: 256 pages at 30 % give 7730 / 100 = 77.
    const uint64_t blank = (pages * blankPercent + 50) / 100;
    // Shuffled indices are distinct, so exactly `blank` pages are filled; this needs blankPercent
    // <= 100.
    for (uint64_t i = 0; i < blank; ++i) {
        std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(order[i] * kPage), kPage, 0xFF);
    }
    return image;
}

namespace {

/// Pieces of `unit` bytes of `image` that hold some byte other than 0xFF.
uint64_t piecesWithData(const std::vector<uint8_t>& image, uint64_t unit) {
    uint64_t count = 0;
    for (uint64_t at = 0; at < image.size(); at += unit) {
        const auto first = image.begin() + static_cast<std::ptrdiff_t>(at);
        // The last piece may be shorter than `unit`.
        const auto last =
            first + static_cast<std::ptrdiff_t>(std::min<uint64_t>(unit, image.size() - at));
        if (std::any_of(first, last, [](uint8_t b) { return b != 0xFF; })) ++count;
    }
    return count;
}

}  // namespace

uint64_t pagesWithData(const std::vector<uint8_t>& image) { return piecesWithData(image, kPage); }

uint64_t banksWithData(const std::vector<uint8_t>& image) { return piecesWithData(image, kBank); }

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream failed, so it is caught here.
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot read " + path);
    // Opening at the end makes tellg the file size.
    std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in) throw std::runtime_error("cannot read " + path);
    return bytes;
}

}  // namespace Tolvar::bench
