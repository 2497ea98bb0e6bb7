/*
 * Finds the frames by filling in unknown numbers until no more can be derived. An item has two
 * axes of four optional values; placeOf turns an attribute into an axis and a slot, constraints
 * carry values from slot to slot, and complete derives the rest of an axis from two of them.
 * solveLayout repeats this until a pass changes nothing, then gives one open axis its natural size
 * and starts over. Constraints write to empty slots only, so their order decides between
 * conflicting ones.
 */
#include "gui/app/LayoutConstraints.h"

#include <array>

namespace nexalis::gui {
namespace {

// One axis of one item: its low edge, high edge, size and centre.
enum Slot { kMin = 0, kMax = 1, kSize = 2, kCenter = 3 };
using Axis = std::array<std::optional<double>, 4>;

struct Place {
  bool horizontal = true;
  Slot slot = kMin;
};

std::optional<Place> placeOf(LayoutAttribute attribute) {
  switch (attribute) {
    case LayoutAttribute::left:
    case LayoutAttribute::leading:
      return Place{true, kMin};
    case LayoutAttribute::right:
    case LayoutAttribute::trailing:
      return Place{true, kMax};
    case LayoutAttribute::width:
      return Place{true, kSize};
    case LayoutAttribute::centerX:
      return Place{true, kCenter};
    case LayoutAttribute::top:
      return Place{false, kMin};
    case LayoutAttribute::bottom:
      return Place{false, kMax};
    case LayoutAttribute::height:
      return Place{false, kSize};
    case LayoutAttribute::centerY:
      return Place{false, kCenter};
    case LayoutAttribute::notAnAttribute:
      break;
  }
  return std::nullopt;
}

// Fills the axis's other values once two are known; answers whether it did.
bool complete(Axis& axis) {
  int known = 0;
  for (const auto& value : axis) known += value.has_value();
  // Three known values go on as well, and the first matching branch decides: with both edges
  // known, a size that disagrees is replaced by their distance. An axis leaves here with all four
  // values, so it reports a change once at most and the caller's loop can end.
  if (known < 2 || known == 4) return false;
  auto& [lo, hi, size, centre] = axis;
  if (lo && hi) {
    size = *hi - *lo;
  } else if (lo && size) {
    hi = *lo + *size;
  } else if (hi && size) {
    lo = *hi - *size;
  } else if (lo && centre) {
    // The centre is midway between the edges, so the far edge mirrors the near one: lo 10 and
    // centre 150 give hi 290 and size 280.
    hi = 2 * *centre - *lo;
    size = *hi - *lo;
  } else if (hi && centre) {
    lo = 2 * *centre - *hi;
    size = *hi - *lo;
  } else if (size && centre) {
    lo = *centre - *size / 2;
    hi = *lo + *size;
  }
  if (!centre) centre = *lo + *size / 2;
  if (!lo) lo = *centre - *size / 2;
  if (!hi) hi = *lo + *size;
  if (!size) size = *hi - *lo;
  return true;
}

}  // namespace

LayoutConstraint LayoutConstraint::constrain(LayoutAttribute attribute, int first, LayoutAttribute attribute2,
                                             int second, double constant) {
  return LayoutConstraint{first, attribute, second, attribute2, 1.0, constant};
}

LayoutConstraint LayoutConstraint::constrain(LayoutAttribute attribute, int first, LayoutAttribute attribute2,
                                             int second) {
  return constrain(attribute, first, attribute2, second, 0);
}

LayoutConstraint LayoutConstraint::constrain(LayoutAttribute attribute, int item, double constant) {
  return LayoutConstraint{item, attribute, std::nullopt, LayoutAttribute::notAnAttribute, 1.0, constant};
}

std::vector<LayoutFrame> solveLayout(const LayoutSize& container, const std::vector<LayoutSize>& naturalSizes,
                                     const std::vector<LayoutConstraint>& constraints) {
  // One more than the children, since item 0 is the container; child n finds its natural size at
  // index n - 1.
  const int items = static_cast<int>(naturalSizes.size()) + 1;
  std::vector<std::array<Axis, 2>> axes(static_cast<std::size_t>(items));  // [item][0 horizontal, 1 vertical]
  axes[0][0] = Axis{0.0, container.width, container.width, container.width / 2};
  axes[0][1] = Axis{0.0, container.height, container.height, container.height / 2};
  const auto slot = [&axes](int item, const Place& place) -> std::optional<double>& {
    return axes[static_cast<std::size_t>(item)][place.horizontal ? 0 : 1][place.slot];
  };
  const auto valid = [items](int item) { return item >= 0 && item < items; };

  // Constraints, then completion by natural size, until nothing changes.
  for (bool naturalSizeUsed = true; naturalSizeUsed;) {
    for (bool changed = true; changed;) {
      changed = false;
      for (const LayoutConstraint& constraint : constraints) {
        const std::optional<Place> first = placeOf(constraint.firstAttribute);
        // The container's values are given and must not change, so a constraint naming it first is
        // skipped.
        if (!first || !valid(constraint.firstItem) || constraint.firstItem == 0) continue;
        std::optional<double>& target = slot(constraint.firstItem, *first);
        if (!constraint.secondItem) {
          if (!target) target = constraint.constant, changed = true;
          continue;
        }
        const std::optional<Place> second = placeOf(constraint.secondAttribute);
        if (!second || !valid(*constraint.secondItem)) continue;
        std::optional<double>& source = slot(*constraint.secondItem, *second);
        if (source && !target) {
          target = *source * constraint.multiplier + constraint.constant;
          changed = true;
        } else if (target && !source && *constraint.secondItem != 0 && constraint.multiplier != 0) {
          // The constraint read backwards: a target of 292 with constant -8 and multiplier 1 gives
          // a source of 300. A zero multiplier cannot be undone, and the container is never
          // written.
          source = (*target - constraint.constant) / constraint.multiplier;
          changed = true;
        }
      }
      for (auto& item : axes) {
        // complete stands before the || so that it runs for each axis; the other way round, an
        // earlier change would skip it.
        for (Axis& axis : item) changed = complete(axis) || changed;
      }
    }
    // One natural size where an axis is still open; then constraints again.
    naturalSizeUsed = false;
    // Stops after one natural size, so that what follows from it reaches the other items before
    // they fall back on theirs.
    for (int item = 1; item < items && !naturalSizeUsed; ++item) {
      for (int direction = 0; direction < 2 && !naturalSizeUsed; ++direction) {
        Axis& axis = axes[static_cast<std::size_t>(item)][static_cast<std::size_t>(direction)];
        if (axis[kSize]) continue;
        const LayoutSize& natural = naturalSizes[static_cast<std::size_t>(item - 1)];
        axis[kSize] = direction == 0 ? natural.width : natural.height;
        // With no position known the axis starts at 0. A known one is kept: centre 150 with
        // natural width 50 gives a low edge of 125.
        if (!axis[kMin] && !axis[kMax] && !axis[kCenter]) axis[kMin] = 0.0;
        complete(axis);
        naturalSizeUsed = true;
      }
    }
  }

  std::vector<LayoutFrame> frames;
  for (int item = 1; item < items; ++item) {
    const auto& [horizontal, vertical] = axes[static_cast<std::size_t>(item)];
    // An axis with a size but no position was passed over above, and gets its 0 here.
    frames.push_back(LayoutFrame{horizontal[kMin].value_or(0), vertical[kMin].value_or(0),
                                 horizontal[kSize].value_or(0), vertical[kSize].value_or(0)});
  }
  return frames;
}

}  // namespace nexalis::gui
