// The record layouts of the model files, shared by their reader (loadmod.cpp)
// and their writer (writemod.cpp) so that what is written reads back the same.
#pragma once

#include "records/records.h"

namespace quvel::model_layouts {

// Counts: the coefficients, a table's entries, a matrix's columns.
inline const Layout& count() {
  static const Layout layout("(i3)");
  return layout;
}
// ldfb.zel: the weights and the constant term, eight to a record.
inline const Layout& coefficients() {
  static const Layout layout("(8F8.4)");
  return layout;
}
// ldfb.zel: one position-table entry, index and value.
inline const Layout& table_entry() {
  static const Layout layout("(i3,i6)");
  return layout;
}
// five.mat: one row (A, C, G or T) of a weight matrix.
inline const Layout& matrix_row() {
  static const Layout layout("(15I4)");
  return layout;
}
// bs.list: name in columns 5-10, the site in 12-19, the score in 59-62.
inline const Layout& site() {
  static const Layout layout("(4X,A6,1X,A8,39X,F4.1)");
  return layout;
}

}  // namespace quvel::model_layouts
