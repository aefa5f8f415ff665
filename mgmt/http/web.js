// The LAN form shows the stored link setting.
var lanAuto = "$$LAN1_AUTONEGO$$";
var lanSpeed = "$$LAN1_SPEED$$";
var lanMode = "$$LAN1_MODE$$";
var gwLocation = "$$LOCATION$$";
function lanInit() {
  var set = function (id, v) { var e = document.getElementById(id); if (e) e.value = v; };
  set("auto", lanAuto); set("speed", lanSpeed); set("mode", lanMode);
}
