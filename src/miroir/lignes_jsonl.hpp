#pragma once
// Appends to the mirror's JSON-lines journals: every line goes to the file in one write on a
// descriptor opened for appending, so that lines written at the same moment never interleave.
// Also the cut of a journal's text into the lines worth reading.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "socle/systeme.hpp"

namespace velk::miroir {

// Writes the bytes with one write (retried when a signal interrupts it). The system's error when
// the write failed, a full disk's (ENOSPC) when it wrote only a part.
std::expected<void, std::error_code> ecrire_entier(const plateforme::Descripteur& fichier,
                                                   std::string_view octets);

// True when the open file is not empty and does not end with a line feed: its last line was torn
// (a crash in mid-write), and the next line must not be glued to it.
bool derniere_ligne_coupee(const plateforme::Descripteur& fichier);

// Opens the file for appending (creating it) and writes the line, which ends with its own line
// feed, after a line feed of its own when the file's last line is torn. Gives the system's error
// when the line could not be written whole.
std::expected<void, std::error_code> ajouter_ligne(const std::filesystem::path& chemin,
                                                   std::string_view ligne);

// The text's lines, cut at each line feed with a carriage return before it dropped, as views
// into `octets`; empty lines and lines that are not UTF-8 are left out, so that one damaged
// byte costs its own line only.
std::vector<std::string_view> lignes_lisibles(std::string_view octets);

} // namespace velk::miroir
