#pragma once
#include <map>
#include <string>

// The answers of the update-server double, read from a catalogue directory
// (layout in README.md). Files are sent as they stand, so a test can shape an
// answer line by line.
struct Answer {
    int status = 200;
    std::string body;
};

class Catalogue {
public:
    explicit Catalogue(std::string root) : m_root(std::move(root)) {}

    // params are the decoded query parameters of one request.
    Answer answer(const std::map<std::string, std::string>& params) const;

private:
    Answer query(const std::string& serial) const;
    Answer bird(const std::string& serial, const std::string& build) const;
    Answer builds(const std::string& serial) const;
    Answer recovery(const std::string& fingerprint) const;
    Answer token(const std::string& serial) const;

    std::string m_root;
};
