#pragma once

// A message of the engine in plain words, with each setting of the job it names (the chip
// variant, the part's size, ...) and each step it advises (start the job again, choose a hub)
// marked as such, so that a front end can put its own name in their place: the tool names its
// options, a host program its parameters. Unmarked, the message reads as it stands.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Tolvar::job {

/// What a message names that a front end may name its own way. The plain words of a term
/// vary with the sentence; a front end's own words for it do not.
enum class Term : uint8_t {
    Variant,              ///< the chip variant
    FlashSize,            ///< the size of the flash part, as given
    FlashSizeGiven,       ///< after a size: it is the one given (no plain words)
    GivePartSize,         ///< the advice to give the part's size
    FourByte,             ///< 4-byte addresses
    Offset,               ///< where a raw image starts in the flash
    ModeMark,             ///< where the mode mark goes
    ProtectionRegisters,  ///< the pin-share and the GPO value register, together
    PinShare,             ///< the pin-share register's number
    GpoValue,             ///< the GPO value register's number
    Speed,                ///< the I2C speed code
    Attempts,             ///< attempts at a bank before the job gives up
    Protect,              ///< turning the write protection back on after the image
    Device,               ///< the choice of hub
    DeviceForms,          ///< the ways of choosing a hub: instance, identifier or path
    HubLibrary,           ///< naming the hub library's file
    LoadReason,           ///< where to read why the hub library did not load (no plain words)
    WaitLock,             ///< the advice to wait longer for a busy hub
    HubList,              ///< the listing of the attached hubs
    RunAgain,             ///< the advice to run the same job again
};

class Wording {
public:
    struct Piece {
        std::optional<Term> term;  ///< none: plain text
        std::string text;          ///< the plain words
    };

    Wording() = default;
    Wording(std::string text) { add({std::nullopt, std::move(text)}); }
    Wording(const char* text) : Wording(std::string(text)) {}
    /// `term` in the plain words `words`.
    Wording(Term term, std::string words) { add({term, std::move(words)}); }

    const std::vector<Piece>& pieces() const { return pieces_; }
    bool empty() const { return pieces_.empty(); }

    /// The message as it stands.
    std::string plain() const {
        std::string text;
        for (const Piece& piece : pieces_) text += piece.text;
        return text;
    }

    /// The message with each term in the words `name(term, plainWords)` gives it.
    template <class Name>
    std::string worded(Name&& name) const {
        std::string text;
        for (const Piece& piece : pieces_) text += piece.term ? name(*piece.term, piece.text) : piece.text;
        return text;
    }

    Wording& operator+=(const Wording& more) {
        for (const Piece& piece : more.pieces_) add(piece);
        return *this;
    }
    friend Wording operator+(Wording first, const Wording& second) { return first += second; }

private:
    void add(Piece piece) {
        if (piece.text.empty() && !piece.term) return;
        if (!piece.term && !pieces_.empty() && !pieces_.back().term) {
            pieces_.back().text += piece.text;
            return;
        }
        pieces_.push_back(std::move(piece));
    }

    std::vector<Piece> pieces_;
};

/// The advice after a job that stopped or lost its hub: the same job again.
inline Wording runAgain() { return Wording(Term::RunAgain, "start the same job again"); }

}  // namespace Tolvar::job
