// The default system with both CEs as a lockstep pair, as an operator makes it for vlxsim: made by
// vlxsim in a folder of the test's, both CEs' models given the pair's mode, their own operating
// system and transport, and a HAL that refuses no synchronisation (the IOPs' automatic
// synchronisation is on in the default system); and the readings of vlxsim's timeline the pair's
// tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/vlxsim_run.h"
#include "tests/support/world_fixture.h"

namespace vlxtest {

class VlxsimPairFixture : public WorldFixture {
protected:
    // `mode` is the CEs' lockstep mode ("single" with one processor, "dual" with two); answers the
    // system's --system argument. The folder is kept in `folder_`.
    std::string PairSystem(const std::string& name, const std::string& mode) {
        folder_ = dir() / name;
        std::filesystem::remove_all(folder_);
        // vlxsim writes its default system into a folder that does not exist yet.
        EXPECT_EQ(Vlxsim("--system " + folder_.string() + " --until 1ms").exitCode, 0);
        const char* processors = mode == "dual" ? "2" : "1";
        for (const char* ce : {"CE1", "CE2"}) {
            std::ofstream model(folder_ / ce / "ce-model.txt", std::ios::app);  // a later line holds
            model << "Mode=" << mode << "\nProcessorCount=" << processors << "\nScriptedTransport=0\nSynchRefuse=0x0,0x0,0x0\n";
            EXPECT_TRUE(model.good());
        }
        return "--system " + folder_.string();
    }
    static std::size_t Lines(const std::string& out, const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n;
    }
    // The virtual time (seconds) of the first timeline line holding `text`, or -1.
    static double At(const std::string& out, const std::string& text) {
        const std::size_t at = out.find(text);
        if (at == std::string::npos) return -1;
        const std::size_t line = out.rfind('\n', at);
        return std::stod(out.substr(line == std::string::npos ? 0 : line + 1));
    }

    std::filesystem::path folder_;
};

}  // namespace vlxtest
