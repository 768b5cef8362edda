/*
 * Converts the browser layer's values to GVariants and back, both directions calling themselves
 * for the members of lists and dictionaries. ToVariant returns floating references: the builder
 * around a member takes that one over, and the outermost one is left for the caller to take.
 * FromVariant copies what it reads and leaves the reference to its argument with the caller.
 */
#include "native/tolvan/gvariant/gvariant_value.h"

namespace tolvan::browser {

GVariant* ToVariant(const Value& v) {
  if (auto* b = std::get_if<bool>(&v.v)) return g_variant_new_boolean(*b);
  if (auto* i = std::get_if<int>(&v.v)) return g_variant_new_int32(*i);
  if (auto* d = std::get_if<double>(&v.v)) return g_variant_new_double(*d);
  if (auto* s = std::get_if<std::string>(&v.v)) return g_variant_new_string(s->c_str());
  if (auto* l = std::get_if<ListValue>(&v.v)) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("av"));
    // The "v" boxes the element, so one array can hold [1, "x"].
    for (const auto& e : *l) g_variant_builder_add(&b, "v", ToVariant(e));
    return g_variant_builder_end(&b);
  }
  if (auto* m = std::get_if<DictionaryValue>(&v.v)) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [k, e] : *m) g_variant_builder_add(&b, "{sv}", k.c_str(), ToVariant(e));
    return g_variant_builder_end(&b);
  }
  return g_variant_new("()");
}

Value FromVariant(GVariant* g) {
  if (!g) return {};
  if (g_variant_is_of_type(g, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(g);
    Value v = FromVariant(inner);
    g_variant_unref(inner);
    return v;
  }
  if (g_variant_is_of_type(g, G_VARIANT_TYPE_BOOLEAN)) return Value(bool(g_variant_get_boolean(g)));
  if (g_variant_is_of_type(g, G_VARIANT_TYPE_INT32)) return Value(int(g_variant_get_int32(g)));
  if (g_variant_is_of_type(g, G_VARIANT_TYPE_DOUBLE)) return Value(g_variant_get_double(g));
  if (g_variant_is_of_type(g, G_VARIANT_TYPE_STRING)) return Value(std::string(g_variant_get_string(g, nullptr)));
  // Has to come before the container branch, which would turn a dictionary into a list of its
  // entries.
  if (g_variant_is_of_type(g, G_VARIANT_TYPE("a{sv}"))) {
    DictionaryValue d;
    GVariantIter it;
    g_variant_iter_init(&it, g);
    const char* key;
    GVariant* val;
    // "&s" lends the key from g without a copy, while val is a new reference that must be
    // released.
    while (g_variant_iter_next(&it, "{&sv}", &key, &val)) {
      d[key] = FromVariant(val);
      g_variant_unref(val);
    }
    return Value(std::move(d));
  }
  // Tuples and arrays of other types become lists too; the unit tuple is kept out because it
  // stands for null.
  if (g_variant_is_container(g) && !g_variant_is_of_type(g, G_VARIANT_TYPE_UNIT)) {
    ListValue l;
    GVariantIter it;
    g_variant_iter_init(&it, g);
    while (GVariant* child = g_variant_iter_next_value(&it)) {
      l.push_back(FromVariant(child));
      g_variant_unref(child);
    }
    return Value(std::move(l));
  }
  return {};
}

}  // namespace tolvan::browser
