* Balanced Mach-Zehnder interferometer, the circuit of pics/mzi_schematic.pic.yml.
* Lengths are in metres. The location comment of an instance gives x and y in
* um and the rotation in degrees, optionally for one of its ports.
.subckt mzi_schematic o1 o2
Xsplit o1 top_in bot_in splitter_1x2 length=10u spacing=2u $ location=(0,0,0)
Xarm_top top_in top_out waveguide
+ length=40u $ location=(o1)(10,1,0)
Xarm_bot bot_in bot_out waveguide
+ length=40u $ location=(o1)(10,-1,0)
Xcombine o2 bot_out top_out splitter_1x2 length=10u spacing=2u $ location=(60,0,180)
.ends mzi_schematic
