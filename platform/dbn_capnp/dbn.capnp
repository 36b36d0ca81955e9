# DBN files: one Cap'n Proto message whose root is DbnMain, holding one
# compiled program.
#
# The reader, the runtime, the merge and the writer all share this schema, and
# much of their code reaches fields by their Cap'n Proto position (byte offset
# in the data section, pointer slot) rather than by name. Every position below
# is therefore load-bearing:
#
#  * Fields are declared in ordinal order. Cap'n Proto places fields in ordinal
#    order, so declaring them in the order of their positions (data first, then
#    pointers), with every gap filled by a reserved field, lands each one
#    exactly where the comment says. Declaration order is also the order in
#    which the schema-driven merge walks a struct.
#  * Slots whose meaning we do not know are declared as reserved fields so that
#    a field-by-field copy keeps them and every struct keeps its full size.
#  * No unions, groups or interfaces: the merge walks these structs generically.
#  * Fields with a non-zero default are stored XOR that default; a stored 0
#    reads as the default.
#
# The layout test (platform/dbn_capnp/tests) checks every position, size and
# default against the table the readers rely on. Change both together.

@0xde182557da1925bf;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("dbn2_0_0");

# ---------------------------------------------------------------------------
# Enumerations. Values are fixed by the file format; enumerant names are ours.

enum DbnTargetDev {
  vo @0;
  qo @1;
  qot @2;
  jy @3;
  jye @4;
  wz @5;
}

enum DbnMemoryLocation {
  host @0;
  ddr @1;
  remote @2;
  hbm @3;
}

enum DbnMemoryType {
  input @0;
  nonInput @1;
}

# Element type of a symbol format. Codes without a name are not used by any
# program this stack accepts.
enum DbnSymbolObjType {
  uint32 @0;
  uint16 @1;
  uint8 @2;
  int32 @3;
  int16 @4;
  int8 @5;
  unsupported6 @6;
  unsupported7 @7;
  unsupported8 @8;
  unsupported9 @9;
  fp32 @10;
  unsupported11 @11;
  bf16 @12;
  unsupported13 @13;
  unsupported14 @14;
  unsupported15 @15;
  unsupported16 @16;
  unsupported17 @17;
  fp8E4m3fn @18;
  fp8E5m2 @19;
}

# Memory order of a symbol format.
enum DbnMemoryLayout {
  unknown @0;
  cm @1;
  rm @2;
  rvcm @3;
  cvrm @4;
  rmva @5;
  cmva @6;
  unsupported7 @7;
  unsupported8 @8;
  unsupported9 @9;
  dvdm @10;
  cinvcomvaConv2d @11;
  cinvcomvaConv3d @12;
  unsupported13 @13;
  colPwcvrm @14;
}

enum DbnSymbolType {
  regular @0;
  replica @1;
  shared @2;
  subSymbol @3;
}

enum DbnSourceAnnotation {
  userFacing @0;
  compilerGenerated @1;
}

enum DbnWeightAnnotation {
  none @0;
  weights @1;
}

enum DbnHbmInterleaveMode {
  none @0;
  way1 @1;
  way4 @2;
  way8 @3;
  way16 @4;
}

enum DbnInstructionType {
  sectionCall @0;
  hostCall @1;
  scheduleCall @2;
}

enum DbnArgAccess {
  read @0;
  write @1;
  readWrite @2;
}

enum DbnArginObjectType {
  uint32 @0;
  uint64 @1;
  int32 @2;
  int64 @3;
  float32 @4;
  float64 @5;
}

# 7 and 8 mark hypersection argins; 9, 10 and 12 random-number-generator
# argins, 10 one whose seed is fixed.
enum DbnArginAnnotation {
  none @0;
  annotation1 @1;
  annotation2 @2;
  annotation3 @3;
  annotation4 @4;
  annotation5 @5;
  annotation6 @6;
  hypersectionLo @7;
  hypersectionHi @8;
  rngSeed @9;
  rngSeedFixed @10;
  annotation11 @11;
  rngState @12;
}

enum DbnHostAttrDataType {
  int64 @0;
  int32 @1;
  float32 @2;
  float64 @3;
  boolean @4;
}

enum DbnPrefaceOutputType {
  dynamicDimension @0;
  argin @1;
}

enum DbnFifoKind {
  consumer @0;
  producer @1;
}

# ---------------------------------------------------------------------------
# Root.

struct DbnMain {  # 1 data word, 5 pointers
  bitfilesCompressed @0 :Bool;  # bit 0: every section bitfile is an LZ4 block
  reservedBit1 @1 :Bool;
  reservedBit2 @2 :Bool;
  reservedBit3 @3 :Bool;
  reservedBit4 @4 :Bool;
  reservedBit5 @5 :Bool;
  reservedBit6 @6 :Bool;
  reservedBit7 @7 :Bool;
  reserved8 @8 :UInt8;
  reserved16 @9 :UInt16;
  reserved32 @10 :UInt32;
  identHeader @11 :DbnIdentHeader;          # ptr 0
  topologies @12 :DbnTopologiesInfo;       # ptr 1
  topoInfo @13 :List(DbnTopoInfo);         # ptr 2; a program has exactly one
  tileInfo @14 :List(DbnVstileInfo);       # ptr 3; one per tile
  tileInfoDefect @15 :List(List(DbnVstileInfo));  # ptr 4; per defect variant, one per tile
}

struct DbnIdentHeader {  # 0 data words, 2 pointers
  reservedPtr0 @0 :Data;
  version @1 :DbnVersion;  # ptr 1
}

struct DbnVersion {  # 2 data words
  major @0 :UInt32;  # bits 0-31
  minor @1 :UInt32;  # bits 32-63
  patch @2 :UInt32;  # bits 64-95
  reserved96 @3 :UInt32;
}

struct DbnTopologiesInfo {  # 1 data word
  target @0 :DbnTargetDev;  # bits 0-15
  reserved16 @1 :UInt16;
  reserved32 @2 :UInt32;
}

# ---------------------------------------------------------------------------
# Topology record: everything that makes up one program.

struct DbnTopoInfo {  # 6 data words, 25 pointers
  nvsnodes @0 :UInt32;             # bits 0-31: vsnode count
  nbitfiles @1 :UInt32;            # bits 32-63
  pmuInitDone @2 :UInt8;           # bits 64-71: non-zero once PMU init data was appended
  reserved72 @3 :UInt8;
  deviceProgramControl @4 :Bool;   # bit 80
  reservedBit81 @5 :Bool;
  reservedBit82 @6 :Bool;
  reservedBit83 @7 :Bool;
  reservedBit84 @8 :Bool;
  reservedBit85 @9 :Bool;
  reservedBit86 @10 :Bool;
  reservedBit87 @11 :Bool;
  reserved88 @12 :UInt8;
  reserved96 @13 :UInt32;
  bitfileLength @14 :UInt64;       # bits 128-191: bytes of one uncompressed section bitfile
  graphTimeoutSec @15 :UInt64;     # bits 192-255
  reserved256 @16 :UInt64;
  hbmInterleaveMode @17 :DbnHbmInterleaveMode;  # bits 320-335
  reserved336 @18 :UInt16;
  reserved352 @19 :UInt32;

  symbols @20 :List(DbnSymbolInfo);                 # ptr 0
  p2pStreams @21 :List(DbnP2pStream);               # ptr 1
  reservedPtr2 @22 :Data;                           # ptr 2: dropped when stripping
  reservedPtr3 @23 :Data;                           # ptr 3: dropped when stripping
  hostFunctions @24 :List(DbnFunction);             # ptr 4
  auxInfo @25 :DbnAuxInfo;                          # ptr 5
  argins @26 :List(DbnArginInfo);                   # ptr 6
  sections @27 :List(DbnSectionInfo);               # ptr 7
  cFunctions @28 :DbnCFunctions;                    # ptr 8
  metadata @29 :List(DbnMetadataEntry);             # ptr 9
  mainSchedule @30 :DbnSchedule;                    # ptr 10
  replicaTables @31 :List(DbnReplicaTable);         # ptr 11
  vsnodeInfo @32 :List(DbnVsnodeInfo);              # ptr 12
  schedules @33 :List(DbnSchedule);                 # ptr 13
  allReduceSectionNumOperands @34 :List(DbnAllReduceSectionNumOperands);  # ptr 14
  hostTokens @35 :List(DbnHostToken);               # ptr 15
  symInitData @36 :List(DbnSymInitData);            # ptr 16
  symbolDimensionNames @37 :List(Text);             # ptr 17
  symbolGroupingTables @38 :List(DbnSymbolGroupingTable);  # ptr 18
  perSectionCounters @39 :List(DbnSectionCounters); # ptr 19
  reservedPtr20 @40 :Data;                          # ptr 20
  hostAttrs @41 :List(DbnHostAttr);                 # ptr 21
  prefaceFuncParamInfo @42 :List(DbnPrefaceFuncParamInfo);  # ptr 22
  wasmModules @43 :List(DbnWasmModule);             # ptr 23
  hostFifos @44 :List(DbnFifoInfo);                 # ptr 24
}

struct DbnAuxInfo {  # 1 data word, 1 pointer; its pointer is dropped when stripping
  reserved0 @0 :UInt64;
  payload @1 :Data;
}

# ---------------------------------------------------------------------------
# Symbols.

struct DbnSymbolInfo {  # 5 data words, 7 pointers
  segmentOffset @0 :UInt64;        # bits 0-63
  size @1 :UInt64;                 # bits 64-127
  vsnodeId @2 :UInt32;             # bits 128-159
  segmentId @3 :UInt32;            # bits 160-191; 0xFFFFFFFF = no segment
  vectorTransposeVag @4 :UInt8;    # bits 192-199
  reserved200 @5 :UInt8;
  mode @6 :UInt16;                 # bits 208-223
  initFuncId @7 :UInt32;           # bits 224-255; 0 = no symbol-init function
  symbolType @8 :DbnSymbolType;    # bits 256-271
  annotation @9 :UInt16;           # bits 272-287; 4 = FIFO base pointer
  sourceAnnotation @10 :DbnSourceAnnotation;  # bits 288-303
  weightAnnotation @11 :DbnWeightAnnotation;  # bits 304-319

  name @12 :Text;                          # ptr 0
  hostOffset @13 :List(UInt64);            # ptr 1
  hostFormat @14 :DbnSymbolFormat;         # ptr 2
  deviceFormat @15 :DbnSymbolFormat;       # ptr 3
  reservedPtr4 @16 :Data;                  # ptr 4
  sectionUses @17 :List(AgcuPatchOp);      # ptr 5
  dynamicHostOffset @18 :List(UInt64);     # ptr 6; dimension ids, all ones = not dynamic
}

struct DbnSymbolFormat {  # 1 data word, 3 pointers
  dtype @0 :DbnSymbolObjType;      # bits 0-15
  memoryLayout @1 :DbnMemoryLayout;  # bits 16-31
  padding @2 :UInt16;              # bits 32-47
  reserved48 @3 :UInt16;

  dims @4 :List(UInt64);           # ptr 0
  dimsOrder @5 :List(UInt64);      # ptr 1
  dynamicDims @6 :List(UInt64);    # ptr 2; dimension ids, all ones = not dynamic
}

# One AGCU register pair that holds a symbol's address in one section bitfile.
struct AgcuPatchOp {  # 4 data words, 2 pointers
  section @0 :UInt32;              # bits 0-31
  vsnode @1 :UInt32;               # bits 32-63
  tile @2 :UInt8;                  # bits 64-71
  reserved72 @3 :UInt8;
  reserved80 @4 :UInt16;
  componentId @5 :UInt32;          # bits 96-127
  regIdLo @6 :UInt32;              # bits 128-159
  regIdHi @7 :UInt32;              # bits 160-191
  offset @8 :UInt64;               # bits 192-255

  defectiveRegIdsLo @9 :List(UInt32);   # ptr 0
  defectiveRegIdsHi @10 :List(UInt32);  # ptr 1
}

struct DbnSymbolGroupingTable {  # 1 data word, 1 pointer
  groupSymbolId @0 :UInt32;        # bits 0-31
  reserved32 @1 :UInt32;
  subSymbolIds @2 :List(UInt32);   # ptr 0
}

struct DbnReplicaTable {  # 1 data word, 1 pointer
  primarySymbolId @0 :UInt32;      # bits 0-31
  reserved32 @1 :UInt32;
  secondarySymbolIds @2 :List(UInt32);  # ptr 0
}

struct DbnSymInitData {  # 1 data word, 1 pointer
  symbolId @0 :UInt32;
  reserved32 @1 :UInt32;
  data @2 :Data;
}

# ---------------------------------------------------------------------------
# Virtual nodes, memory segments, tiles.

struct DbnVsnodeInfo {  # 1 data word, 1 pointer
  reserved0 @0 :UInt16;
  ntiles @1 :UInt8;                # bits 16-23: tile count
  reserved24 @2 :UInt8;
  reserved32 @3 :UInt32;
  segments @4 :List(DbnSegmentInfo);  # ptr 0
}

struct DbnSegmentInfo {  # 6 data words, 1 pointer
  vaddr @0 :UInt64;                # bits 0-63: base address
  size @1 :UInt64;                 # bits 64-127
  vsnodeId @2 :UInt32;             # bits 128-159
  id @3 :UInt32;                   # bits 160-191: local segment id
  remoteVsnodeId @4 :UInt32;       # bits 192-223
  remoteSegmentId @5 :UInt32;      # bits 224-255
  agcuMask @6 :UInt64;             # bits 256-319
  memLocation @7 :DbnMemoryLocation;  # bits 320-335
  memType @8 :DbnMemoryType;       # bits 336-351
  poolId @9 :UInt8;                # bits 352-359
  reserved360 @10 :UInt8;
  reserved368 @11 :UInt16;

  sectionAgcuInfo @12 :List(DbnSectionAgcuInfo);  # ptr 0; element k: section k
}

struct DbnSectionAgcuInfo {  # 0 data words, 1 pointer
  agcus @0 :List(UInt8);           # ptr 0
}

struct DbnVstileInfo {  # 1 data word, 2 pointers
  reserved0 @0 :UInt64;
  bitfile @1 :List(Data);               # ptr 0; one bitfile per section
  artifacts @2 :List(DbnArtifactInfo);  # ptr 1; one entry per section
}

struct DbnArtifactInfo {  # 1 data word
  location @0 :DbnMemoryLocation;  # bits 0-15
  hbmPool @1 :UInt8;               # bits 16-23
  reserved24 @2 :UInt8;
  flags @3 :UInt16;                # bits 32-47
  reserved48 @4 :UInt16;
}

# ---------------------------------------------------------------------------
# Sections and schedules.

struct DbnSectionInfo {  # 1 data word, 2 pointers
  reserved0 @0 :UInt64;
  name @1 :Text;                   # ptr 0
  symbolIds @2 :List(UInt32);      # ptr 1
}

struct DbnSchedule {  # 1 data word, 6 pointers
  prefaceFuncId @0 :UInt32 = 0xffffffff;  # bits 0-31; default: no preface function
  reserved32 @1 :UInt32;

  instructions @2 :List(DbnScheduleInstruction);  # ptr 0
  sectionCalls @3 :List(DbnSectionCall);          # ptr 1
  hostCalls @4 :List(DbnHostCall);                # ptr 2
  reservedPtr3 @5 :Data;                          # ptr 3
  name @6 :Text;                                  # ptr 4
  scheduleCalls @7 :List(DbnScheduleCall);        # ptr 5
}

struct DbnScheduleInstruction {  # 1 data word
  type @0 :DbnInstructionType;     # bits 0-15
  reserved16 @1 :UInt16;
  index @2 :UInt32;                # bits 32-63: position in sectionCalls or scheduleCalls
}

struct DbnScheduleCall {  # 1 data word
  scheduleIndex @0 :UInt32;        # bits 0-31: position in the program's schedules
  reserved32 @1 :UInt32;
}

struct DbnHostCall {  # 0 data words, 3 pointers
  reservedPtr0 @0 :Data;
  reservedPtr1 @1 :Data;
  reservedPtr2 @2 :Data;
}

struct DbnSectionCall {  # 1 data word, 1 pointer
  sectionIndex @0 :UInt32;         # bits 0-31
  reserved32 @1 :UInt32;
  args @2 :List(DbnSectionCallArg);  # ptr 0
}

struct DbnSectionCallArg {  # 5 data words
  symbolIndex @0 :UInt32;          # bits 0-31
  kind @1 :DbnArgAccess;           # bits 32-47
  reserved48 @2 :UInt16;
  address @3 :UInt64;              # bits 64-127
  arginIdLo @4 :UInt32;            # bits 128-159
  arginIdHi @5 :UInt32;            # bits 160-191
  offset @6 :UInt64;               # bits 192-255
  dimensionNameIndex @7 :UInt64 = 0xffffffffffffffff;  # bits 256-319; default: none
}

struct DbnAllReduceSectionNumOperands {  # 1 data word
  sectionIndex @0 :UInt32;         # bits 0-31
  numOperands @1 :UInt32;
}

struct DbnP2pStream {  # 3 data words
  reserved0 @0 :UInt64;
  reserved64 @1 :UInt64;
  sectionIndex @2 :UInt32;         # bits 128-159
  reserved160 @3 :UInt32;
}

struct DbnHostToken {  # 2 data words
  reserved0 @0 :UInt64;
  sectionIndex @1 :UInt32;         # bits 64-95
  reserved96 @2 :UInt32;
}

# ---------------------------------------------------------------------------
# Argument inputs.

struct DbnArginInfo {  # 2 data words, 2 pointers
  objectType @0 :DbnArginObjectType;   # bits 0-15
  annotation @1 :DbnArginAnnotation;   # bits 16-31
  reserved32 @2 :UInt32;
  data @3 :UInt64;                     # bits 64-127

  name @4 :Text;                                # ptr 0
  destinations @5 :List(DbnArginDestination);   # ptr 1
}

struct DbnArginDestination {  # 3 data words, 1 pointer
  arginFuncId @0 :UInt32;          # bits 0-31: argin-function number, 0 = none
  reserved32 @1 :UInt32;
  reserved64 @2 :UInt32;
  vsnodeId @3 :UInt32;             # bits 96-127
  reserved128 @4 :UInt32;
  sectionIndex @5 :UInt32;         # bits 160-191
  reservedPtr0 @6 :Data;
}

# ---------------------------------------------------------------------------
# Host functions, FIFOs, C and WebAssembly functions.

struct DbnFunction {  # 0 data words, 2 pointers
  name @0 :Text;                   # ptr 0: host_func_<n>
  fifo @1 :List(DbnFifoInfo);      # ptr 1
}

struct DbnFifoInfo {  # 4 data words, 3 pointers
  agcu @0 :UInt8;                  # bits 0-7
  byte1 @1 :UInt8;                 # bits 8-15
  byte2 @2 :UInt8;                 # bits 16-23
  reserved24 @3 :UInt8;
  word4 @4 :UInt32;                # bits 32-63
  sectionIndex @5 :UInt32;         # bits 64-95
  word12 @6 :UInt32;               # bits 96-127
  word16 @7 :UInt64;               # bits 128-191
  kind @8 :DbnFifoKind;            # bits 192-207
  reserved208 @9 :UInt16;
  reserved224 @10 :UInt32;

  symbol @11 :DbnSymbolInfo;       # ptr 0
  reservedPtr1 @12 :Data;
  reservedPtr2 @13 :Data;
}

struct DbnCFunctions {  # 1 data word, 1 pointer
  sourceSize @0 :UInt32;           # bits 0-31: source length in bytes plus 1
  reserved32 @1 :UInt32;
  source @2 :Text;                 # ptr 0
}

struct DbnWasmModule {  # 1 data word, 1 pointer
  format @0 :UInt16;               # bits 0-15, written as 0
  reserved16 @1 :UInt16;
  reserved32 @2 :UInt32;
  bytes @3 :Data;                  # ptr 0: one WebAssembly module
}

# ---------------------------------------------------------------------------
# Metadata, counters, host attributes, preface functions.

struct DbnMetadataEntry {  # 1 data word, 1 pointer
  keyLength @0 :UInt32;            # bits 0-31
  valueLength @1 :UInt32;          # bits 32-63
  bytes @2 :Data;                  # ptr 0: key bytes followed by value bytes
}

struct DbnSectionCounters {  # 1 data word, 5 pointers
  sectionId @0 :UInt32;            # bits 0-31
  reserved32 @1 :UInt32;

  counterRefs @2 :List(DbnCounterRef);                # ptr 0
  instrCounters @3 :List(DbnCounter);                 # ptr 1
  startDoneCounters @4 :List(DbnStartDoneCounter);    # ptr 2
  metapipeCounters @5 :List(DbnMetapipeCounter);      # ptr 3
  bandwidthCounters @6 :List(DbnBandwidthCounter);    # ptr 4
}

struct DbnCounterRef {  # 1 data word
  code @0 :UInt16;                 # bits 0-15
  reserved16 @1 :UInt16;
  index @2 :UInt32;                # bits 32-63: position in the list the code selects
}

struct DbnCounter {  # 2 data words, 2 pointers
  id @0 :UInt32;                   # bits 0-31
  vsnode @1 :UInt16;               # bits 32-47
  vstile @2 :UInt8;                # bits 48-55
  row @3 :UInt8;                   # bits 56-63
  unitType @4 :UInt16;             # bits 64-79
  col @5 :UInt8;                   # bits 80-87
  reserved88 @6 :UInt8;
  reserved96 @7 :UInt32;

  name @8 :Text;                   # ptr 0
  extraText @9 :Text;              # ptr 1
}

struct DbnStartDoneCounter {  # 1 data word, 1 pointer
  reserved0 @0 :UInt64;
  counter @1 :DbnCounter;          # ptr 0
}

struct DbnMetapipeCounter {  # 5 data words, 3 pointers
  reserved0 @0 :UInt64;
  reserved64 @1 :UInt64;
  reserved128 @2 :UInt64;
  reserved192 @3 :UInt64;
  dimensionNameIndex @4 :UInt64 = 0xffffffffffffffff;  # bits 256-319; default: none

  counter @5 :DbnCounter;          # ptr 0
  reservedPtr1 @6 :Data;
  reservedPtr2 @7 :Data;
}

struct DbnBandwidthCounter {  # 1 data word, 1 pointer
  reserved0 @0 :UInt64;
  counter @1 :DbnCounter;          # ptr 0
}

struct DbnHostAttr {  # 2 data words, 1 pointer
  dataType @0 :DbnHostAttrDataType;  # bits 0-15
  reserved16 @1 :UInt16;
  reserved32 @2 :UInt32;
  default @3 :UInt64;              # bits 64-127
  name @4 :Text;                   # ptr 0
}

struct DbnPrefaceFuncParamInfo {  # 0 data words, 2 pointers
  inputs @0 :List(DbnPrefaceInput);    # ptr 0
  outputs @1 :List(DbnPrefaceOutput);  # ptr 1
}

struct DbnPrefaceInput {  # 1 data word
  hostAttrIndex @0 :UInt32;        # bits 0-31: position in hostAttrs
  reserved32 @1 :UInt32;
}

struct DbnPrefaceOutput {  # 1 data word
  type @0 :DbnPrefaceOutputType;   # bits 0-15
  reserved16 @1 :UInt16;
  index @2 :UInt32;                # bits 32-63: dimension name index or argin index
}
