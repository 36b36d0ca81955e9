/*
 * Combines the replica tables of several programs into one output list, keeping a single table
 * where linked symbols tie tables of different programs together. It first indexes which table
 * each input symbol belongs to, then follows the links of every table not yet absorbed and checks
 * that its counterparts agree in grouping, role and global symbols. Only after all checks pass is
 * the output sized and written, with symbol ids translated to global ones. The symbol remap and
 * the linked symbol data in the shared global state must therefore be filled in beforehand.
 */
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/dbn/src/lib/internal/ErrorBuffer"
#include "common/dbn/src/lib/segments_symbols/internal/ReplicaTables"
#include "dbn_capnp/dbn.capnp.h"

namespace dbn_merge::merge_internal {

namespace {

using Tables = capnp::List<dbn2_0_0::DbnReplicaTable>::Reader;

// The table's primary symbol, then its secondary symbols.
std::vector<uint32_t> symbols_of(dbn2_0_0::DbnReplicaTable::Reader table) {
  std::vector<uint32_t> symbols{table.getPrimarySymbolId()};
  for (uint32_t s : table.getSecondarySymbolIds()) symbols.push_back(s);
  return symbols;
}

// A source packs the input index into the low 32 bits and that input's symbol id into the high 32
// bits: 0x0000000700000002 is symbol 7 of input 2.
uint32_t input_of(uint64_t source) { return static_cast<uint32_t>(source); }
uint32_t symbol_of(uint64_t source) { return static_cast<uint32_t>(source >> 32); }

}  // namespace

bool merge_replica_tables(const std::vector<capnp::DynamicValue::Reader>& inputs, capnp::DynamicValue::Builder& output,
                          char* err, LocalState context) {
  const GlobalState& g = *context.global;
  const size_t n = inputs.size();
  std::vector<Tables> tables;
  for (const auto& input : inputs) tables.push_back(input.as<capnp::List<dbn2_0_0::DbnReplicaTable>>());

  // Maps a symbol id of each input to the index of its table, for primary and secondary symbols
  // alike. A symbol absent here is not a replica symbol, which the link check below relies on.
  std::vector<std::unordered_map<uint32_t, uint32_t>> replica_table_of(n);
  std::vector<std::unordered_set<uint32_t>> primary_symbols(n);
  for (size_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j < tables[i].size(); ++j) {
      auto table = tables[i][j];
      replica_table_of[i][table.getPrimarySymbolId()] = j;
      primary_symbols[i].insert(table.getPrimarySymbolId());
      for (uint32_t x : table.getSecondarySymbolIds()) replica_table_of[i][x] = j;
    }
  }

  // Merged tables are represented by a table kept earlier, while kept tables are the ones written
  // out. Both hold table indices per input.
  std::vector<std::unordered_set<uint32_t>> merged_tables(n);
  std::vector<std::unordered_set<uint32_t>> kept_tables(n);
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j < tables[i].size(); ++j) {
      if (merged_tables[i].count(j) != 0) continue;
      const std::vector<uint32_t> symbols = symbols_of(tables[i][j]);
      // Other input index to the one table there that this table is linked with.
      std::map<uint32_t, uint32_t> counterparts;
      std::vector<uint32_t> reference;
      for (size_t position = 0; position < symbols.size(); ++position) {
        const uint32_t s = symbols[position];
        const LinkedSymbolData& linked = g.linked_symbols.at(g.symbol_remap.at(i).at(s));
        std::vector<uint32_t> linked_inputs;
        for (uint64_t source : linked.sources) linked_inputs.push_back(input_of(source));
        if (position == 0) {
          reference = linked_inputs;
        } else if (linked_inputs != reference) {
          return fail(err, "Symbols in DBN ", i + 1, " replicaTable ", j, " have mismatching linked dbns.");
        }
        const bool primary = primary_symbols[i].count(s) != 0;
        for (uint64_t source : linked.sources) {
          const uint32_t k = input_of(source);
          const uint32_t t = symbol_of(source);
          if (k == i) continue;
          auto found = replica_table_of.at(k).find(t);
          if (found == replica_table_of.at(k).end()) {
            return fail(err, "DBN ", i + 1, " replica symbol ", s, " linked to DBN ", k + 1, " non-replica symbol ", t);
          }
          const uint32_t m = found->second;
          // The first linked symbol fixes the table for input k and later ones must agree. If the
          // primary leads to table 2 and a secondary to table 5 of the same input, the merge
          // fails.
          auto [it, inserted] = counterparts.try_emplace(k, m);
          if (!inserted && it->second != m) {
            return fail(err, "DBN ", i + 1, " replica table ", j,
                        " linked symbols have counterparts in different replica tables in DBN ", k + 1, " (tables ",
                        it->second, " and ", m, ")");
          }
          if ((primary_symbols.at(k).count(t) != 0) != primary) {
            return fail(err, "DBN ", i + 1, " replica symbol ", s, " linked to DBN ", k + 1, " replica symbol ", t,
                        " are not both primary or both secondary replica symbols");
          }
        }
      }
      // The loop above walks only this table's symbols, so it can't notice extra ones in a
      // counterpart. Comparing global ids does: {4, 9} against {4, 9, 11} is rejected.
      std::set<uint32_t> global_ids;
      for (uint32_t s : symbols) global_ids.insert(g.symbol_remap.at(i).at(s));
      for (const auto& [k, m] : counterparts) {
        std::set<uint32_t> other;
        for (uint32_t x : symbols_of(tables.at(k)[m])) other.insert(g.symbol_remap.at(k).at(x));
        if (other != global_ids) {
          return fail(err, "DBN ", i + 1, " replica table ", j, " linked to DBN ", k + 1, " replica table ", m,
                      " do not have the same set of global symbols");
        }
      }
      kept_tables[i].insert(j);
      // Marks the counterparts so that the outer loop skips them. If table 0 of input 0 is linked
      // to table 3 of input 1, only the former is written.
      for (const auto& [k, m] : counterparts) merged_tables[k].insert(m);
    }
  }

  uint32_t count = 0;
  for (const auto& kept : kept_tables) count += static_cast<uint32_t>(kept.size());
  // The list has to be sized before `output` is read as a list, and the count must equal the
  // number of tables the loop below writes.
  context.init_output(count);
  auto out = output.as<capnp::List<dbn2_0_0::DbnReplicaTable>>();
  uint32_t next = 0;
  // Walks the inputs and tables by index instead of iterating the unordered sets, which keeps the
  // output order reproducible.
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j < tables[i].size(); ++j) {
      if (kept_tables[i].count(j) == 0) continue;
      auto table = tables[i][j];
      auto written = out[next++];
      written.setPrimarySymbolId(g.symbol_remap.at(i).at(table.getPrimarySymbolId()));
      auto secondaries = table.getSecondarySymbolIds();
      auto list = written.initSecondarySymbolIds(secondaries.size());
      for (uint32_t x = 0; x < secondaries.size(); ++x) list.set(x, g.symbol_remap.at(i).at(secondaries[x]));
    }
  }
  return true;
}

}  // namespace dbn_merge::merge_internal
