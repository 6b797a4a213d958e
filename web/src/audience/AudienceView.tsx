// The audience window's view. Until presentation sync is built it shows the waiting line.
export function AudienceView() {
  return (
    <div className="audience-window">
      <p>等待演讲开始…</p>
    </div>
  );
}
