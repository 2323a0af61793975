import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { dialog, openUrl } from "./bridge";
import type { ModbusConfig, RegisterRow, Tab } from "./types";
import { useMonitorEngine, type ReadingHooks } from "./monitor/useMonitorEngine";
import { runtimeOf } from "./monitor/engine";
import RegisterTable from "./monitor/RegisterTable";
import ConnectionPanel from "./monitor/ConnectionPanel";
import ModbusSettingsPanel from "./monitor/ModbusSettingsPanel";
import WritePanel from "./monitor/WritePanel";
import { applyScanSelection, sharedPortNotice, withConnectionMode, withListedPort } from "./monitor/panelLogic";
import ScanDialog from "./scanning/ScanDialog";
import { ScanRunner } from "./scanning/scanRunner";
import ServerSimulator from "./simulator/ServerSimulator";
import MqttPanel from "./publishing/MqttPanel";
import { useCsvLogging } from "./publishing/useCsvLogging";
import { useMqtt } from "./publishing/useMqtt";
import { loadInitialTabs } from "./workspace/storage";
import { useClosePrompt } from "./workspace/useClosePrompt";
import { useProject } from "./workspace/useProject";
import { useRestart } from "./workspace/useRestart";
import ContextMenu from "./workspace/ContextMenu";
import { useConfirmBox } from "./workspace/ConfirmBox";
import { fileNameOf } from "./workspace/project";
import TabBar from "./workspace/TabBar";
import { applyTheme, followVisibility, readDarkTheme } from "./workspace/theme";
import {
  activeTabOf,
  closeQuestion,
  cutTabName,
  tabAfter,
  tabStatus,
  withoutTab,
} from "./workspace/tabs";

// The maker's address, as in the window title.
export const productSite = "https://zelvorn.dravenko.com";

type ViewMode = "client" | "server";

// A reading changes the runtimes and little else: a view whose props stayed
// the same is not drawn again (seven other tabs polling must not redraw the
// shown table, the panels or the simulator).
const Simulator = memo(ServerSimulator);
const Table = memo(RegisterTable);
const Connection = memo(ConnectionPanel);
const Settings = memo(ModbusSettingsPanel);
const Mqtt = memo(MqttPanel);
const Writer = memo(WritePanel);
const Tabs = memo(TabBar);

export default function App() {
  // ---- theme and view ----
  const [darkTheme, setDarkTheme] = useState(readDarkTheme);
  const [viewMode, setViewMode] = useState<ViewMode>("client");
  useEffect(() => applyTheme(darkTheme), [darkTheme]);
  useEffect(() => followVisibility(), []);

  // ---- tabs ----
  const [tabs, setTabs] = useState<Tab[]>(loadInitialTabs);
  const [activeTabId, setActiveTabId] = useState("");
  // Timers and asynchronous handlers read the latest list through these.
  const tabsRef = useRef(tabs);
  tabsRef.current = tabs;
  const activeTabIdRef = useRef(activeTabId);
  activeTabIdRef.current = activeTabId;
  const activeTab = activeTabOf(tabs, activeTabId);

  // ---- live state of the tabs ----
  // A tab without an entry has never connected. The reading hooks (CSV row,
  // MQTT message) are filled into readingHooks further down each render.
  const latestRows = useRef<Record<string, RegisterRow[]>>({});
  const readingHooks = useRef<ReadingHooks | undefined>(undefined);
  // Only the shown tab's runtime is drawn in full: a hidden tab's reading
  // renders the frame only when its dot or a flag of all tabs changes.
  const isShown = useCallback((id: string) => activeTabOf(tabsRef.current, activeTabIdRef.current).id === id, []);
  const monitor = useMonitorEngine(tabs, { tabsRef, latestRows, hooksRef: readingHooks, isShown });
  const { runtimes, anyTabConnected, anyTabConnecting, forgetTab, forgetAll, clearAllRuntime } = monitor;

  // ---- CSV log and MQTT publishing of every reading ----
  const csvLog = useCsvLogging(tabs, tabsRef, latestRows);
  const mqtt = useMqtt(tabsRef, latestRows);
  // Getters: the read step must see the flags as they are when a reading lands.
  readingHooks.current = {
    get logging() {
      return csvLog.loggingRef.current;
    },
    appendCsvRow: csvLog.appendCsvRow,
    get mqttConnected() {
      return mqtt.mqttConnectedRef.current;
    },
    publishReading: mqtt.publishReading,
  };

  // ---- project file ----
  const replaceTabs = useCallback(
    (next: Tab[]) => {
      tabsRef.current = next;
      activeTabIdRef.current = next[0].id;
      setTabs(next);
      setActiveTabId(next[0].id);
      forgetAll();
    },
    [forgetAll],
  );
  // Keeps the tables in local storage, and takes up what the page before ran.
  const restart = useRestart(tabs, runtimes, monitor.polling, {
    tabsRef,
    connectTab: monitor.connectTab,
    isTabConnected: monitor.isTabConnected,
    startPolling: monitor.startPolling,
    resumeLogging: csvLog.resumeLogging,
    resumeBroker: mqtt.resumeBroker,
  });
  const { projectPath, projectMessage, isDirty, saveProject, openProject, settleStart } = useProject({
    tabs,
    mqtt: mqtt.mqtt,
    tabsRef,
    mqttRef: mqtt.mqttRef,
    replaceTabs,
    setMqtt: mqtt.setMqtt,
    onStarted: restart.onStarted,
    onSavedOrOpened: restart.onSavedOrOpened,
    holdClose: mqtt.passwordPending,
  });
  useClosePrompt(saveProject, { projectDirty: isDirty, pending: mqtt.passwordPending, finish: mqtt.settlePassword });
  // The port that the first listing fills in is part of a fresh start.
  const onPortsListed = useCallback(
    (ports: string[] | null) => {
      const id = activeTabOf(tabsRef.current, activeTabIdRef.current).id;
      settleStart((first) => {
        if (!ports) return first;
        const filled = first.map((t) => (t.id === id ? withListedPort(t, ports) : t));
        return filled.some((t, i) => t !== first[i]) ? filled : first;
      });
    },
    [settleStart],
  );

  const updateTab = useCallback((id: string, change: (tab: Tab) => Tab) => {
    setTabs((prev) => {
      const i = prev.findIndex((t) => t.id === id);
      if (i < 0) return prev;
      const next = prev.slice();
      next[i] = change(prev[i]);
      return next;
    });
  }, []);

  const setActiveModbus = useCallback(
    (modbus: ModbusConfig) => {
      const id = activeTabOf(tabsRef.current, activeTabIdRef.current).id;
      updateTab(id, (t) => ({ ...t, modbus }));
    },
    [updateTab],
  );

  const addTab = useCallback(() => {
    const current = tabsRef.current;
    const tab = tabAfter(current, activeTabOf(current, activeTabIdRef.current));
    setTabs((prev) => [...prev, tab]);
    setActiveTabId(tab.id);
  }, []);

  const renameTab = useCallback(
    (id: string, name: string) => updateTab(id, (t) => ({ ...t, name: cutTabName(name) })),
    [updateTab],
  );

  const confirmBox = useConfirmBox();
  const askConfirm = confirmBox.ask;

  // One close question at a time: the second click of a double-click on a ×
  // comes before the native box shows.
  const closeQuestionOpen = useRef(false);
  const closeTab = useCallback(
    async (id: string) => {
      const tab = tabsRef.current.find((t) => t.id === id);
      if (!tab || tabsRef.current.length <= 1 || closeQuestionOpen.current) return;
      const message = closeQuestion(tab.name);
      let yes: boolean;
      closeQuestionOpen.current = true;
      try {
        const answer = await dialog.message(message, {
          title: "Close table",
          kind: "warning",
          buttons: { ok: "Close", cancel: "Cancel" },
        });
        yes = answer === "Close";
      } catch {
        yes = await askConfirm("Close table", message, "Close", "Cancel");
      } finally {
        closeQuestionOpen.current = false;
      }
      if (!yes) return;
      // The list may have changed while the question was open.
      const result = withoutTab(tabsRef.current, activeTabIdRef.current, id);
      if (!result) return;
      tabsRef.current = result.tabs;
      activeTabIdRef.current = result.activeId;
      setTabs(result.tabs);
      setActiveTabId(result.activeId);
      forgetTab(id);
    },
    [askConfirm, forgetTab],
  );

  // ---- the active tab's connection, settings and scan finds ----
  const updateActiveTab = useCallback(
    (change: (tab: Tab) => Tab) => updateTab(activeTabOf(tabsRef.current, activeTabIdRef.current).id, change),
    [updateTab],
  );
  const [scanOpen, setScanOpen] = useState(false);
  // Outlives the dialog: a closed scan is still stopping when the dialog opens again.
  const [scanRunner] = useState(() => new ScanRunner());
  const activeRuntime = runtimeOf(runtimes, activeTab.id);

  const onOpenConfig = (): void => void openProject();
  const onSaveConfig = (): void => void saveProject(false);
  const onSaveAs = (): void => void saveProject(true);
  const onClear = (): void => clearAllRuntime();

  const openEnabled = !anyTabConnected && !anyTabConnecting;
  const subtitle =
    viewMode === "server"
      ? "TCP Server Simulator"
      : activeTab.connection.mode === "rtu"
        ? "RTU Serial Monitor"
        : "TCP/IP Monitor";

  const show = (visible: boolean) => ({ display: visible ? undefined : "none" });

  // Stable handlers for the memoised views; they act on the latest state.
  const onModeChange = useCallback(
    (mode: Tab["connection"]["mode"]) => updateActiveTab((t) => withConnectionMode(t, mode)),
    [updateActiveTab],
  );
  const onSerialChange = useCallback(
    (serial: Tab["connection"]["serial"]) => updateActiveTab((t) => ({ ...t, connection: { ...t.connection, serial } })),
    [updateActiveTab],
  );
  const onTcpChange = useCallback(
    (tcp: Tab["connection"]["tcp"]) => updateActiveTab((t) => ({ ...t, connection: { ...t.connection, tcp } })),
    [updateActiveTab],
  );
  const { connectTab, disconnectTab, readTab } = monitor;
  const onConnect = useCallback(
    () => void connectTab(activeTabOf(tabsRef.current, activeTabIdRef.current)),
    [connectTab],
  );
  const onDisconnect = useCallback(
    () => disconnectTab(activeTabOf(tabsRef.current, activeTabIdRef.current).id),
    [disconnectTab],
  );
  const onOpenScan = useCallback(() => setScanOpen(true), []);
  const onReadOnce = useCallback(() => readTab(activeTabOf(tabsRef.current, activeTabIdRef.current).id), [readTab]);
  const { startLogging, stopLogging } = csvLog;
  const onStartLogging = useCallback(() => void startLogging(), [startLogging]);
  const onStopLogging = useCallback(() => void stopLogging(), [stopLogging]);
  const { connectBroker, disconnectBroker } = mqtt;
  const onMqttConnect = useCallback(() => void connectBroker(), [connectBroker]);
  const onMqttDisconnect = useCallback(() => void disconnectBroker(), [disconnectBroker]);
  const onCloseTab = useCallback((id: string) => void closeTab(id), [closeTab]);
  const portNotice = useMemo(() => sharedPortNotice(activeTab, tabs), [activeTab, tabs]);
  // The tab bar's entries change only with the list or a status dot (statuses
  // stands for the part of the runtimes that it shows).
  const statuses = tabs.map((t) => tabStatus(runtimes[t.id])).join("|");
  const tabItems = useMemo(
    () => tabs.map((t) => ({ id: t.id, name: t.name, status: tabStatus(runtimes[t.id]) })),
    [tabs, statuses],
  );

  return (
    <div className="app">
      <ContextMenu />
      {confirmBox.box}
      <header className="app__header">
        <div
          className="app__logo app__logo--link"
          title={productSite}
          onClick={() => void openUrl(productSite).catch(() => {})}
        >
          <span className="logo-icon">◈</span>
          <span className="logo-text">Zelvorn</span>
          <span className="logo-sub">{subtitle}</span>
        </div>
        <div className="app__header-actions">
          {viewMode === "client" && (projectMessage || projectPath) && (
            <span
              className={"project-msg" + (projectMessage ? " project-msg--error" : "")}
              title={projectMessage || `${projectPath}${isDirty ? " (unsaved changes)" : ""}`}
            >
              {projectMessage || (
                <>
                  {fileNameOf(projectPath ?? "")}
                  {isDirty && <span className="project-msg__unsaved"> (unsaved)</span>}
                </>
              )}
            </span>
          )}
          <button
            type="button"
            className="btn-theme-toggle"
            title={darkTheme ? "Switch to Light Mode" : "Switch to Dark Mode"}
            onClick={() => setDarkTheme((d) => !d)}
          >
            {darkTheme ? "☀️" : "🌙"}
          </button>
          {viewMode === "client" && (
            <>
              <button
                type="button"
                className="btn-clear"
                disabled={!openEnabled}
                title={openEnabled ? "Open a saved configuration" : "Disconnect first to open a configuration"}
                onClick={onOpenConfig}
              >
                Open Config
              </button>
              <button
                type="button"
                className="btn-clear"
                title={
                  projectPath
                    ? `Save changes to ${fileNameOf(projectPath)}`
                    : "Save connection, Modbus settings, aliases, formulas and formats to a file"
                }
                onClick={onSaveConfig}
              >
                Save Config
              </button>
              <button type="button" className="btn-clear" title="Save the configuration to a new file" onClick={onSaveAs}>
                Save As…
              </button>
              <button type="button" className="btn-clear" title="Clear data and counters of all tables" onClick={onClear}>
                Clear
              </button>
            </>
          )}
          <div className="app-mode-toggle">
            {(["client", "server"] as const).map((mode) => (
              <button
                key={mode}
                type="button"
                className={"app-mode-btn" + (viewMode === mode ? " app-mode-btn--active" : "")}
                onClick={() => setViewMode(mode)}
              >
                {mode === "client" ? "Client" : "Server"}
              </button>
            ))}
          </div>
        </div>
      </header>
      {restart.notice && (
        <div className="restart-notice" role="status">
          <span className="restart-notice__text">{restart.notice}</span>
          <button type="button" className="restart-notice__dismiss" onClick={restart.dismiss}>
            Dismiss
          </button>
        </div>
      )}
      <div className="app__body">
        {/* All three blocks stay mounted: hiding must not stop timers or lose panel state. */}
        <div className="app__server-view" style={show(viewMode === "server")}>
          <Simulator />
        </div>
        <aside className="app__sidebar" style={show(viewMode !== "server")}>
          <Connection
            mode={activeTab.connection.mode}
            onModeChange={onModeChange}
            serialConfig={activeTab.connection.serial}
            onSerialChange={onSerialChange}
            tcpConfig={activeTab.connection.tcp}
            onTcpChange={onTcpChange}
            status={activeRuntime.connStatus}
            onConnect={onConnect}
            onDisconnect={onDisconnect}
            errorMsg={activeRuntime.connError}
            notice={portNotice}
            onOpenScan={onOpenScan}
            onPortsListed={onPortsListed}
          />
          {scanOpen && (
            <ScanDialog
              mode={activeTab.connection.mode}
              serialConfig={activeTab.connection.serial}
              tcpConfig={activeTab.connection.tcp}
              modbusConfig={activeTab.modbus}
              onApply={(selection) => updateActiveTab((t) => applyScanSelection(t, selection))}
              onClose={() => setScanOpen(false)}
              runner={scanRunner}
            />
          )}
          <Settings
            tabName={tabs.length > 1 ? activeTab.name : undefined}
            config={activeTab.modbus}
            onChange={setActiveModbus}
            mode={activeTab.connection.mode}
            polling={monitor.polling}
            connectionStatus={activeRuntime.connStatus}
            canStartPoll={anyTabConnected}
            onStartPoll={monitor.startPolling}
            onStopPoll={monitor.stopPolling}
            onReadOnce={onReadOnce}
            txCount={activeRuntime.txCount}
            rxCount={activeRuntime.rxCount}
            errorCount={activeRuntime.errorCount}
            lastError={activeRuntime.lastError}
            logging={csvLog.logging}
            logPath={csvLog.logPath}
            logError={csvLog.logError}
            onStartLogging={onStartLogging}
            onStopLogging={onStopLogging}
            hasData={monitor.hasData}
          />
          <Mqtt
            config={mqtt.mqtt}
            onChange={mqtt.setMqtt}
            connected={mqtt.mqttConnected}
            connecting={mqtt.mqttConnecting}
            error={mqtt.mqttError}
            broker={mqtt.brokerStatus}
            unpublished={mqtt.unpublished}
            onConnect={onMqttConnect}
            onDisconnect={onMqttDisconnect}
            onPasswordEdit={mqtt.editPassword}
          />
          <Writer
            connection={activeTab.connection}
            slaveId={activeTab.modbus.slave_id}
            connectionStatus={activeRuntime.connStatus}
          />
        </aside>
        <main className="app__main" style={show(viewMode !== "server")}>
          <Tabs
            tabs={tabItems}
            activeId={activeTab.id}
            onSelect={setActiveTabId}
            onAdd={addTab}
            onClose={onCloseTab}
            onRename={renameTab}
          />
          <Table
            tab={activeTab}
            runtime={activeRuntime}
            polling={monitor.polling}
            updateTab={updateTab}
          />
        </main>
      </div>
    </div>
  );
}
