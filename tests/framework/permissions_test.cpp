/*
 * Checks the window permission table. It checks which operation names the main window may call,
 * that every grant is recognised as a framework operation, and that the refusal text names both
 * the operation and the window. The cases are table-driven, and each failure prints the window and
 * the operation, so the failing row can be seen.
 */
#include "framework/permissions.hpp"

#include <gtest/gtest.h>

namespace zf = zelvorn::framework;

namespace {

TEST(Permissions, WhatThePageUsesIsAdmittedForMainOnly) {
    struct Case {
        const char* window;
        const char* op;
        bool allowed;
    };
    // The rows expect exact matching. A changed case, a trailing space, an empty command after the
    // bar or a bare prefix is refused, and so is a window label that differs only in case.
    const Case cases[] = {
        {"main", "plugin:event|listen", true},
        {"main", "plugin:event|unlisten", true},
        {"main", "plugin:dialog|message", true},
        {"main", "plugin:dialog|save", true},
        {"main", "plugin:dialog|open", true},
        {"main", "plugin:shell|open", true},
        {"main", "plugin:credentials|get", true},
        {"main", "plugin:credentials|set", true},
        {"main", "plugin:credentials|delete", true},
        // Outside the set: file system, process start, shell execution.
        {"main", "plugin:fs|read_file", false},
        {"main", "plugin:fs|write_file", false},
        {"main", "plugin:process|exit", false},
        {"main", "plugin:shell|execute", false},
        {"main", "plugin:shell|spawn", false},
        {"main", "plugin:dialog|ask_everything", false},
        // Exact names only.
        {"main", "plugin:Dialog|message", false},
        {"main", "plugin:dialog|message ", false},
        {"main", "plugin:dialog|", false},
        {"main", "plugin:", false},
        // Another window has no capability at all.
        {"other", "plugin:dialog|message", false},
        {"Main", "plugin:event|listen", false},
    };
    // Every row is checked even after one fails, so a single run shows every disagreement with the
    // table.
    for (const auto& c : cases)
        EXPECT_EQ(zf::operation_allowed(c.window, c.op), c.allowed) << c.window << " " << c.op;
}

TEST(Permissions, EveryGrantIsAFrameworkOperationAndNoProgramCommandIsOne) {
    // Each granted name must pass is_framework_operation. The program's own commands, a longer
    // word that starts like the prefix, and a capitalised prefix must not pass.
    for (const auto& g : zf::main_window_grants()) EXPECT_TRUE(zf::is_framework_operation(g.operation)) << g.operation;
    for (const char* cmd : {"set_unsaved_changes", "exit_app", "read_modbus", "pluginx", "Plugin:dialog|save"})
        EXPECT_FALSE(zf::is_framework_operation(cmd)) << cmd;
}

TEST(Permissions, RefusedTextNamesTheOperationAndWindow) {
    // The test requires only that the three pieces appear somewhere in the text, in any order.
    auto text = zf::refused_text("main", "plugin:fs|read_file");
    EXPECT_NE(text.find("plugin:fs|read_file"), std::string::npos);
    EXPECT_NE(text.find("main"), std::string::npos);
    EXPECT_NE(text.find("not allowed"), std::string::npos);
}

}  // namespace
