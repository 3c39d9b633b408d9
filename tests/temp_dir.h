#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

// A folder of its own for a test, removed with everything in it at the end.
struct TempDir {
    std::filesystem::path path;

    TempDir()
    {
#ifdef _WIN32
        // mingw's C library has no mkdtemp: a new folder of a random name, made here.
        std::random_device random;
        for (int attempt = 0; attempt < 100 && path.empty(); ++attempt) {
            const auto name = std::filesystem::temp_directory_path() / ("tandrel-test-" + std::to_string(random()));
            if (std::filesystem::create_directory(name))
                path = name;
        }
        if (path.empty())
            throw std::runtime_error("cannot make a temporary folder");
#else
        std::string name = (std::filesystem::temp_directory_path() / "tandrel-test-XXXXXX").string();
        if (!::mkdtemp(name.data()))
            throw std::runtime_error("mkdtemp failed");
        path = name;
#endif
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The names in the folder, sorted.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(path))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

inline std::string read_file(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
