# A schema with every kind of value the merge engine walks, for its tests.
@0xb3c9c3a4d2e1f071;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("engine_test");

enum Colour {
  red @0;
  green @1;
  blue @2;
}

struct Inner {
  value @0 :UInt32;
  label @1 :Text;
}

struct WithUnion {
  plain @0 :UInt32;
  union {
    number @1 :UInt32;
    word @2 :Text;
  }
}

struct Everything {
  nothing @0 :Void;
  flag @1 :Bool;
  i8 @2 :Int8;
  i16 @3 :Int16;
  i32 @4 :Int32;
  i64 @5 :Int64;
  u8 @6 :UInt8;
  u16 @7 :UInt16;
  u32 @8 :UInt32;
  u64 @9 :UInt64;
  f32 @10 :Float32;
  f64 @11 :Float64;
  text @12 :Text;
  data @13 :Data;
  colour @14 :Colour;
  inner @15 :Inner;
  inners @16 :List(Inner);
  lists @17 :List(List(UInt32));
  numbers @18 :List(UInt64);
  texts @19 :List(Text);
  withUnion @20 :WithUnion;
  unionList @21 :List(WithUnion);
  floats @22 :List(Float64);
  flags @23 :List(Bool);
  colours @24 :List(Colour);
  bytes @25 :List(Int8);
}
