#pragma once
// What the cleanup's own files share: the source checks of a run.
#include <string>
#include <string_view>
#include <vector>

#include "backup/cleanup/cleanup.hpp"

namespace kw_backup::cleanup {

// The first column of every row of a statement, as text; the statement is done when this returns.
Result<std::vector<std::string>> texts(kw_base::sqlite::Result<kw_base::sqlite::Stmt> q);

// The whole source folder before a cleanup: an unchanged, listable plain folder at its canonical path, with every
// mount inside it still in place.
Result<void> check_root(kw_base::sqlite::Connection& db, const Task& task, std::string_view identity,
                        kw_base::Env& env);

}  // namespace kw_backup::cleanup
